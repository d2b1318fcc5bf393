// Cells as the grid's row SELECT reads them (sql/preview.h): a long text
// arrives cut by the database, one character past the limit telling that
// it was; a binary value as its size and first bytes.
#pragma once

#include <string>
#include <string_view>

#include "common/types.h"

namespace dbsheet {

// The cell for the text `text` of the preview column of `col` (null when
// !notNull). A text of more than sql::kPreviewChars characters keeps that
// many, whole characters, followed by "…", and is marked preview; a non-null bytea becomes
// "<size>: <hex>" ("12 bytes: 48656c6c6f", "100 KB: 89504e47…"), marked
// preview. Anything else is the cell as it came.
Cell previewCell(std::string_view text, bool notNull, const Column& col);

// "12 bytes", "1 byte", "100 KB", "2.5 MB": a size for people.
std::string showSize(int64_t bytes);

// `text` shortened to at most `chars` characters, never inside a UTF-8
// sequence, with "…" when anything was left out.
std::string shortText(std::string_view text, size_t chars);

}  // namespace dbsheet
