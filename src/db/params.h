// Statement parameters: the values a statement binds, and ":name"
// placeholders translated to positional ones. Values are never spliced into
// the text: they travel to the server in text form beside it. Included
// through db/db.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dbsheet::db {

// Parameter values. Integer and text lists pass as PostgreSQL arrays.
using Param = std::variant<std::nullptr_t, int64_t, double, std::string, bool, std::vector<int64_t>,
                           std::vector<std::string>>;
using Params = std::vector<Param>;
// Named values: an absent (nullopt) value binds NULL.
using NamedValues = std::map<std::string, std::optional<std::string>>;

// Translates ":name" placeholders (outside quotes, not "::") to "$n" and
// appends the bound values to `out` in order. Exposed for tests.
std::string bindNames(std::string_view sql, const NamedValues& values,
                      std::vector<std::optional<std::string>>& out);

// Parameters in the form libpq takes them: one C string per value, null
// for NULL. `ptrs` points into `storage`, so a Bound is not copied.
struct Bound {
  Bound() = default;
  Bound(Bound&&) = default;  // the vector's buffer moves whole: `ptrs` stays valid
  Bound& operator=(Bound&&) = default;

  std::vector<std::optional<std::string>> storage;
  std::vector<const char*> ptrs;
};

// Throw db::Error for a text holding a NUL byte: libpq would cut it there.
Bound bindParams(const Params& params);
// `text` receives the statement with positional placeholders.
Bound bindNamed(std::string_view sql, const NamedValues& values, std::string& text);

}  // namespace dbsheet::db
