-- Benchmark dataset "shop": 100,000 customers, 1,000,000 orders,
-- 1,000 products, 3,000,000 order lines. Deterministic: fixed seed,
-- serial plans only, rows generated in id order.
\set ON_ERROR_STOP on
SET max_parallel_workers_per_gather = 0;
SET synchronous_commit = off;
DROP SCHEMA IF EXISTS shop CASCADE;
CREATE SCHEMA shop;
CREATE TABLE shop.customers (id serial PRIMARY KEY, name varchar(100));
CREATE TABLE shop.orders (
  id serial PRIMARY KEY,
  total decimal(10, 2),
  status varchar(20),
  customer_id int NOT NULL REFERENCES shop.customers (id));
CREATE TABLE shop.products (id serial PRIMARY KEY, name varchar(100), price decimal(10, 2));
CREATE TABLE shop.order_products (
  order_id int REFERENCES shop.orders (id),
  product_id int REFERENCES shop.products (id));

SELECT setseed(0.42);
INSERT INTO shop.customers (name)
SELECT 'customer ' || g || ' ' || substr(md5(random()::text), 1, 8)
FROM generate_series(1, 100000) g ORDER BY g;

INSERT INTO shop.products (name, price)
SELECT 'product ' || g, round((1 + random() * 499)::numeric, 2)
FROM generate_series(1, 1000) g ORDER BY g;

INSERT INTO shop.orders (total, status, customer_id)
SELECT round((random() * 400)::numeric, 2),
       (ARRAY['new', 'paid', 'shipped', 'delivered', 'cancelled'])[1 + (random() * 4)::int],
       1 + (random() * 99999)::int
FROM generate_series(1, 1000000) g ORDER BY g;

INSERT INTO shop.order_products (order_id, product_id)
SELECT 1 + (g - 1) / 3, 1 + (random() * 999)::int
FROM generate_series(1, 3000000) g ORDER BY g;

CREATE INDEX ON shop.orders (customer_id);
CREATE INDEX ON shop.order_products (order_id);
ANALYZE shop.customers;
ANALYZE shop.orders;
ANALYZE shop.products;
ANALYZE shop.order_products;
