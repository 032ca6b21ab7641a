#pragma once
// Long text lines read in overlapping pieces. The recognition model was
// trained on lines of bounded width-to-height ratio and reads a much wider
// crop poorly (doubled letters and blanks go first, then whole words), so
// such a crop is cut into pieces the model reads well, preferably at blank
// columns, and the pieces' readings are joined at seams inside their
// overlaps: the characters both pieces read there are matched by text and
// position, so a character at a seam is taken once, from one piece.
#include <string>
#include <vector>

namespace qarn::ocr {

// One decoded character: its text and where its output steps lie, as the
// centre column in the crop's own pixels, with its probability.
struct ReadChar {
  std::string text;
  float x = 0;
  float prob = 0;
};

// A piece of a crop: columns [begin, end).
struct LinePiece {
  int begin = 0;
  int end = 0;
};

// The pieces of a crop `blank.size()` columns wide and `height` high, where
// blank[x] says column x holds no ink: one piece when the crop is at most
// max_ratio times its height wide, else pieces at most that wide (apart
// from a little slack to reach a blank column), each overlapping the next
// by about overlap times the height, with every seam and edge at a blank
// column where the crop has one near enough. seams[i] is the column at
// which pieces i and i + 1 are joined.
struct LinePlan {
  std::vector<LinePiece> pieces;
  std::vector<float> seams;
};
LinePlan plan_line_pieces(const std::vector<bool>& blank, int height, float max_ratio, float overlap);

// Joins the readings of a plan's pieces (character positions already in the
// crop's columns) into the reading of the whole crop. tolerance: how far
// apart (in columns) two pieces may place the same character.
std::vector<ReadChar> join_piece_readings(const LinePlan& plan, const std::vector<std::vector<ReadChar>>& readings,
                                          float tolerance);

// Blanks between words that the model left out, put back from the ink:
// dense text of 14 to 16 px gives a word gap of 4 to 7 columns against
// letter gaps of 0 to 3, and the model now and then reads two words as one
// ("morewaterand", "on3April"). Each character is put on a run of ink
// columns (blank[x] false), in order and near its place; a blank goes in
// between two neighbours when a blank run between their runs of ink is
// clearly a word gap for this line: at least kWordGapShare of the median
// gap the model did read as a blank, kLetterGapLead columns wider than
// three quarters of the gaps it read as letter gaps, and kWordGapOfText of
// the text's height (ink_height). A line with too few gaps of either kind
// to tell them apart is left as read, as is every gap beside a character
// of a script written without blanks, before closing punctuation and
// after opening punctuation.
inline constexpr float kWordGapShare = 0.6f;
inline constexpr int kLetterGapLead = 2;
inline constexpr float kWordGapOfText = 0.22f;
// The lines of one image, each with its blank columns and text height; a
// line with fewer than kOwnWordGaps blanks read is measured with the lines
// within kSameHeight of its text height (a paragraph's last words with
// the page's lines).
inline constexpr std::size_t kOwnWordGaps = 2;
inline constexpr double kSameHeight = 1.5;
void restore_word_blanks(std::vector<std::vector<ReadChar>>& lines, const std::vector<std::vector<bool>>& blanks,
                         const std::vector<int>& text_heights);

// The text of a reading, and its score: the mean probability of its
// characters (0 for none).
std::string reading_text(const std::vector<ReadChar>& chars);
float reading_score(const std::vector<ReadChar>& chars);

}  // namespace qarn::ocr
