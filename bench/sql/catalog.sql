-- Catalog-size dataset: 5,000 tables in schema "wide", each with two
-- foreign keys (10,000 in all) to other tables of the schema. One
-- statement per transaction (psql \gexec) to stay within the lock table.
\set ON_ERROR_STOP on
SET synchronous_commit = off;
DROP SCHEMA IF EXISTS wide CASCADE;
CREATE SCHEMA wide;
SELECT format(
  'CREATE TABLE wide.t%s (id serial PRIMARY KEY, name text, amount numeric, a_id int, b_id int, created date)',
  lpad(i::text, 4, '0'))
FROM generate_series(1, 5000) i ORDER BY i
\gexec
SELECT format(
  'ALTER TABLE wide.t%s ADD FOREIGN KEY (a_id) REFERENCES wide.t%s (id), ADD FOREIGN KEY (b_id) REFERENCES wide.t%s (id)',
  lpad(i::text, 4, '0'), lpad((i % 5000 + 1)::text, 4, '0'),
  lpad(((i * 37) % 5000 + 1)::text, 4, '0'))
FROM generate_series(1, 5000) i ORDER BY i
\gexec
