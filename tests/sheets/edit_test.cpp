// The insertion order of a new row's tables: a breadth-first topological
// sort of the join graph (referenced table -> referencing table).
#include "sheets/edit.h"

#include <gtest/gtest.h>

#include <array>

namespace dbsheet {
namespace {

// One foreign key seen from the table it points at: the row in `from` has to exist before the row
// in `to` can refer to it, so the arrow runs in insertion order. A key of orders to customers is
// written {"customers", "orders"}.
struct Edge {
  const char* from;  // referenced table
  const char* to;    // referencing table
};

// The same edges indexed from both ends: outgoing lists who waits for a table, incoming lists whom
// a table waits for. The two must mirror each other, which holds here because graphOf fills both
// in one step.
struct Graph {
  Edges outgoing, incoming;
};

// Subscripting creates an entry on first use, so a table with no edges on one side has no key in
// that map. With no edges at all both maps stay empty, and the sort has just the node list to go
// by.
Graph graphOf(const std::vector<Edge>& edges) {
  Graph g;
  for (auto& e : edges) {
    g.outgoing[e.from].insert(e.to);
    g.incoming[e.to].insert(e.from);
  }
  return g;
}

// In the four-table case products and customers wait for nothing and come out in sheet order.
// Taking products removes one of the two edges into order_products; taking customers frees orders,
// and taking orders then frees order_products.
TEST(TopoSort, ReferencedTablesComeFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;
    std::vector<Edge> edges;
    std::vector<std::string> want;
  };
  const std::array cases = {
      Case{"no joins keep the sheet's order", {"c", "a", "b"}, {}, {"c", "a", "b"}},
      Case{"base table references the joined one",
           {"orders", "customers"},
           {{"customers", "orders"}},
           {"customers", "orders"}},
      Case{"free tables first, in sheet order, then as they are freed",
           {"order_products", "orders", "products", "customers"},
           {{"orders", "order_products"}, {"products", "order_products"}, {"customers", "orders"}},
           {"products", "customers", "orders", "order_products"}},
      Case{"a table joined twice is inserted once", {"a", "b", "b"}, {{"a", "b"}}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto g = graphOf(c.edges);
    auto got = topoSort(c.nodes, g.outgoing, g.incoming);
    ASSERT_FALSE(got.err) << c.name << ": " << *got.err;
    EXPECT_EQ(got.nodes, c.want) << c.name;
  }
}

// The error carries what is left of the graph; the order sorted before the
// cycle comes back with it.
TEST(TopoSort, CyclesAreRefusedWithWhatIsLeftOfTheGraph) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;
    std::vector<Edge> edges;
    // The text prints the outgoing edges that remain, keys sorted. In the second case c was sorted
    // and its edge to a removed, so c still shows up, with an empty map.
    const char* want;
    std::vector<std::string> sorted;
  };
  const std::array cases = {
      Case{"two tables referencing each other",
           {"s.a", "s.b"},
           {{"s.a", "s.b"}, {"s.b", "s.a"}},
           "cycle detected: map[s.a:map[s.b:{}] s.b:map[s.a:{}]]",
           {}},
      Case{"a cycle behind a free table",
           {"c", "a", "b"},
           {{"c", "a"}, {"a", "b"}, {"b", "a"}},
           "cycle detected: map[a:map[b:{}] b:map[a:{}] c:map[]]",
           {"c"}},
      Case{"a table referencing itself",
           {"t"},
           {{"t", "t"}},
           "cycle detected: map[t:map[t:{}]]",
           {}},
  };
  for (const auto& c : cases) {
    auto g = graphOf(c.edges);
    auto got = topoSort(c.nodes, g.outgoing, g.incoming);
    // Must stop the test here, since the next line dereferences the error.
    ASSERT_TRUE(got.err) << c.name;
    EXPECT_EQ(*got.err, c.want) << c.name;
    EXPECT_EQ(got.nodes, c.sorted) << c.name;
  }
}

// The flag decides what becomes of b, whose text is empty: with true it stays as a key holding
// nullopt, with false the key is gone from the result.
TEST(PrepareValues, EmptyTextIsNullOrLeftOut) {
  const std::map<std::string, std::string> values = {{"a", "1"}, {"b", ""}};
  EXPECT_EQ(prepareValues(values, /*allowEmpty=*/true),
            (db::NamedValues{{"a", "1"}, {"b", std::nullopt}}));
  EXPECT_EQ(prepareValues(values, /*allowEmpty=*/false), (db::NamedValues{{"a", "1"}}));
}

}  // namespace
}  // namespace dbsheet
