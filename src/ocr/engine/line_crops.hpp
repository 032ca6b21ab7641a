#pragma once
// A detected line's pixels as the line models read them: straightened out
// of the image, with a band of its own backdrop above and below.
#include <vector>

#include <opencv2/core.hpp>

#include "ocr/engine/detection.hpp"

namespace qarn::ocr {

// The line's pixels, straightened; a crop much taller than wide is
// turned a quarter to the left, as vertical text is read.
cv::Mat crop_line(const cv::Mat& img, const Quad& q);

// The line models were trained on lines with room above and below, while
// the detected box hugs the glyphs (at screen sizes it even cuts the tops
// of capitals): so cropped, the recogniser runs words together and the
// classifier turns upright lines. A band of the line's own backdrop is
// added above and below, not the image's pixels, so that a neighbouring
// line never comes into the crop. The boxes themselves stay as detected.
inline constexpr float kLineMargin = 0.35f;
cv::Mat with_margin(const cv::Mat& line, float margin = kLineMargin);

// Columns without ink: every pixel within a small distance of the
// backdrop, taken as with_margin takes it (the median of the first and
// last rows). Light text on dark and dark on light alike.
std::vector<bool> blank_columns(const cv::Mat& line);

// crop_line, without what is not text at the line's ends: the border of a
// coloured box, a window's frame or a separator that the box takes in is
// read as a letter ("I", "l", "[") and goes to the translator with the
// text. Measured against the line's own backdrop (per channel the median
// of all its pixels: text covers well under half of a line) on a crop
// taller by a quarter of the line's height above and below, such a stroke
// stands apart from the text (blank columns between) and runs through
// every row, which no letter does; a row near the top or bottom with ink
// unbroken along three times the line's height is the box's top or bottom
// edge.
// Both are painted over with the backdrop. Only the rows within `picture`
// (the image as it was given, in img's coordinates) count.
cv::Mat crop_text(const cv::Mat& img, const Quad& q, const cv::Rect2f& picture);

// A long line's detected box can be a third taller than the same text's
// box elsewhere (20 rows against 16 for 14 pt): with the margin on top,
// its glyphs then get about 1.3 of the model's output steps each, too few
// to write a doubled letter, and words run together. Rows without ink are
// cut from its top and bottom first, and the margin then added is a
// quarter of the text's own height (measured on pages of prose: a third
// or more of it, or a fifth, and blanks between words are lost again).
// Only lines longer than kTrimRatio times their height with the margin are
// cut, which takes in a paragraph's last line of half a page's width:
// interface lines of a few words read better as they always did. Every
// line of a small image is cut, since its boxes, detected at its text's
// scale, hug the glyphs closer than a screen's.
inline constexpr float kTrimRatio = 16.0f;
inline constexpr float kTrimmedMargin = 0.25f;
cv::Mat trim_rows(const cv::Mat& line);

// The rows from the first to the last that hold ink, as blank_columns
// tells ink (0 for a line without any).
int ink_height(const cv::Mat& line);

// What a small image's own pixels tell of its text before detection: its
// backdrop (the median of its border pixels), how far its pixels stray
// from it, and the height of a line of its text (the median height of its
// bands of rows with ink; the image's height when nothing stands out).
struct InkSurvey {
  cv::Scalar backdrop;
  int deviation = 0;  // the largest difference of a channel from the backdrop
  int line_height = 0;
};
InkSurvey survey_ink(const cv::Mat& bgr);

// A line of a small image is cropped from its box lengthened at both ends
// by kEndRoom of its height: a full stop after the last letter lies
// outside the detected box, and the letters at the ends read better with
// room beside them.
inline constexpr float kEndRoom = 0.3f;
Quad lengthened(const Quad& q, float by, int cols, int rows);

// Detection at times ends a line before a glyph beside a window's frame
// ("left | right" for "left | right |"), and the box lengthened by
// kEndRoom then cuts through the glyph or stops short of it. An end of a
// level box `q` (as lengthened) that cuts through ink, or that has ink a
// word's blank (kEndRoom of the height) beyond it, is moved on past that
// ink when it ends within half the line's height, by half the blank run
// that follows (at most kEndRoom of the height). Ink that runs on, or
// that runs half a line above and below the box (a frame, a rule,
// another window), and ink that another of `boxes` takes in, leave the
// end where it was.
Quad through_cut_glyphs(const cv::Mat& img, const Quad& q, const std::vector<Quad>& boxes);

// A crop whose first or last ink lies closer to its end than kEndBlank of
// its height is given backdrop columns there up to that: the recogniser
// dropped a last "|" with a pixel of room after it.
inline constexpr float kEndBlank = 0.15f;
cv::Mat with_end_room(const cv::Mat& line, float room = kEndBlank);

inline float aspect(const cv::Mat& m) { return static_cast<float>(m.cols) / static_cast<float>(m.rows); }

}  // namespace qarn::ocr
