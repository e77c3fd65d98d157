// A tiny PDF writer for tests: text pages in Helvetica, pages holding only an image (as a scan has),
// and a deflate bomb (a small file whose content stream inflates to a huge one).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv::test {

// One page per text; each line of a text ("\n" separated) is drawn on its own line. Characters
// beyond Latin-1 are written as '?'.
std::string make_text_pdf(const std::vector<std::string>& pages);

// `page_count` pages that each draw one small grey image and no text.
std::string make_image_only_pdf(int page_count);

// One page whose Flate-compressed content stream inflates to about `inflated_bytes` of text-showing
// operators. The file itself stays small.
std::string make_deflate_bomb_pdf(std::size_t inflated_bytes);

}  // namespace qv::test
