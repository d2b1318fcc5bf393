/*
 * Builds a foreign key's label; column names are joined by bare commas, and an empty list leaves
 * nothing after the dot.
 */
#include "common/types.h"

namespace dbsheet {

namespace {
std::string joinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}
}  // namespace

std::string ForeignKey::toString() const {
  return sourceTableName + "." + joinComma(sourceColNames) + "->" + targetTableName + "." +
         joinComma(targetColNames);
}

}  // namespace dbsheet
