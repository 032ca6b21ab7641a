#pragma once
// Joins fragments that sit side by side on one text line, then stacks
// closely following, left-aligned lines into paragraphs.
#include <vector>

#include "ocr/ocr_types.hpp"

namespace qarn {

// Paragraphs in reading order.
std::vector<OcrSegment> group_paragraphs(std::vector<OcrSegment> segments);

// A absorbs B: texts joined by one blank (B's first when b_in_front), union
// box, largest line height; A keeps its confidence, bg and source.
void merge_blocks(OcrSegment& a, const OcrSegment& b, bool b_in_front);

}  // namespace qarn
