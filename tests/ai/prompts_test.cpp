/*
 * Checks the prompt texts sent to the model and the functions that assemble them. The constants
 * are first compared with fixture files, so the later tests can use them as known pieces and look
 * only at what the builders add: the order of blocks, the blank lines between them and the values
 * filled in. Tone names pass through tone_text, and a name it does not know simply adds no block.
 * The last tests show that values supplied by the user are never expanded as templates.
 */
#include "ai/prompts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qarn {
namespace {

// Returns an empty string when the file cannot be opened, which the caller must check for.
std::string fixture(std::string_view name) {
  // Binary mode keeps line endings as they are on disk; text mode on Windows would hide a carriage
  // return from the comparison.
  std::ifstream in(std::filesystem::path(QARN_SOURCE_DIR) / "tests/fixtures/prompts" / (std::string(name) + ".txt"),
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts line breaks plus one, so "a\nb" is 2 and a text without a break is 1. A final line break
// would add one more.
std::size_t line_count(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

TEST(Prompts, EveryTextMatchesItsFixtureByteForByte) {
  struct Case {
    std::string_view file;
    std::string_view text;
    std::size_t lines;
  };
  const Case cases[] = {
      {"translate_system_prompt", kTranslateSystemPrompt, 25},
      {"explain_system_prompt", kExplainSystemPrompt, 21},
      {"suggest_system_prompt", kSuggestSystemPrompt, 19},
      {"tone_constraint_template", kToneConstraintTemplate, 4},
      {"additional_instructions_template", kAdditionalInstructionsTemplate, 4},
      {"auto_detect_line", kAutoDetectLine, 1},
      {"source_line_template", kSourceLineTemplate, 1},
      {"style_block_template", kStyleBlockTemplate, 3},
      {"user_style_block_template", kUserStyleBlockTemplate, 2},
      {"translate_user_template", kTranslateUserTemplate, 18},
      {"explain_user_template", kExplainUserTemplate, 23},
      {"suggest_user_template", kSuggestUserTemplate, 18},
      {"lookup_text_template", kLookupTextTemplate, 1},
  };
  for (const auto& c : cases) {
    const std::string want = fixture(c.file);
    // Ends the whole test at an unreadable fixture, while the checks below let the other rows run
    // on after a mismatch.
    ASSERT_FALSE(want.empty()) << c.file;
    EXPECT_EQ(c.text, want) << c.file;
    EXPECT_EQ(line_count(c.text), c.lines) << c.file;
    // The builders put their own line breaks between pieces, so one at the end of a text would
    // shift the blank lines. An editor that adds a final line break to a fixture also fails here.
    EXPECT_NE(c.text.back(), '\n') << c.file;
    EXPECT_EQ(c.text.find('\t'), std::string_view::npos) << c.file;
    EXPECT_EQ(c.text.find('\r'), std::string_view::npos) << c.file;
    EXPECT_EQ(c.text.find(" \n"), std::string_view::npos) << c.file;
  }
  // The sizes the texts are known by guard the fixtures themselves.
  EXPECT_EQ(kTranslateSystemPrompt.size(), 1150u);
  // Sizes are in bytes. Changing a text and its fixture alike can pass the table above, but a new
  // length fails here.
  EXPECT_EQ(kExplainSystemPrompt.size(), 881u);
  EXPECT_EQ(kSuggestSystemPrompt.size(), 755u);
  EXPECT_EQ(kAutoDetectLine.size(), 56u);
}

TEST(Prompts, ToneTableMatchesExactlyOrNotAtAll) {
  // value_or turns a missing tone into an ordinary mismatch instead of reading an empty optional.
  EXPECT_EQ(tone_text("casual").value_or(""),
            "Use casual, natural, conversational language in the translation (slang or idioms are welcome if "
            "appropriate).");
  EXPECT_EQ(tone_text("formal").value_or(""),
            "Use formal, polished, and grammatically impeccable language suitable for professional contexts.");
  EXPECT_EQ(tone_text("literal").value_or(""),
            "Translate as literally as possible, strictly preserving the original sentence structure and word "
            "order where grammatically viable.");
  EXPECT_EQ(tone_text("learner").value_or(""),
            "After the translation, briefly explain complex grammar and vocabulary choices as if teaching a "
            "beginner.");
  // Absent, empty, unknown, differently cased and padded names all give no text: the name is
  // neither trimmed nor case folded.
  for (OptText none :
       {OptText{}, OptText{""}, OptText{"natural"}, OptText{"Casual"}, OptText{" casual"}, OptText{"casual "}}) {
    EXPECT_FALSE(tone_text(none)) << none.value_or("<absent>");
  }
}

TEST(Prompts, SystemPromptAppendsToneThenTrimmedInstructions) {
  const std::string base(kTranslateSystemPrompt);
  const std::string formal(*tone_text("formal"));
  // The tone comes first, then the instruction without its outer white space. Each block brings
  // its own blank line in front, so nothing trails the last one.
  EXPECT_EQ(build_system_prompt(base, "formal", " \n Keep it short.\t\n"),
            base + "\n\n[TONE CONSTRAINT]\n" + formal + "\n\n[ADDITIONAL USER INSTRUCTIONS]\nKeep it short.");
  // White space inside the instruction is kept.
  EXPECT_EQ(build_system_prompt(base, std::nullopt, "a  b\nc"), base + "\n\n[ADDITIONAL USER INSTRUCTIONS]\na  b\nc");
  // An instruction of white space alone counts as none, the ideographic space U+3000 included, so
  // no empty heading is added.
  for (OptText nothing : {OptText{}, OptText{""}, OptText{" \n\t\u3000"}}) {
    EXPECT_EQ(build_system_prompt(base, "natural", nothing), base);
  }
  // A second base text shows that the blocks do not depend on the translation prompt.
  EXPECT_EQ(build_system_prompt(kExplainSystemPrompt, "casual", std::nullopt),
            std::string(kExplainSystemPrompt) + "\n\n[TONE CONSTRAINT]\n" + std::string(*tone_text("casual")));
}

TEST(Prompts, TranslationPromptStyleBlocksComeBeforeTheSourceLine) {
  const std::string formal(*tone_text("formal"));
  // The fields are positional: text, source language, target language, user's language, tone,
  // instruction.
  const std::string p = build_translation_prompt({"Hi", "German", "French", "English", "formal", "  Be brief.\n"});
  // Only the start is compared; the fixture test already covers the rest of the template.
  const std::string head = "[STYLE — FOLLOW STRICTLY]\n" + formal +
                           "\nThis takes priority over a neutral register.\n\n"
                           "[USER STYLE INSTRUCTION — FOLLOW STRICTLY]\nBe brief.\n\n"
                           "The INPUT is in **German**. Translate from German to French.\n"
                           "Translate the provided INPUT into French. The output MUST be in French,";
  EXPECT_EQ(p.substr(0, head.size()), head);
  EXPECT_TRUE(p.ends_with("[INPUT]\n```\nHi\n```"));
  EXPECT_NE(p.find("Provide synonyms in French, never in English."), std::string::npos);

  // Only one block: no empty line before it, one after it.
  const std::string only_user = build_translation_prompt({"Hi", "", "French", "English", "natural", "X"});
  // "natural" has no tone text, so the user block opens the prompt.
  EXPECT_TRUE(only_user.starts_with("[USER STYLE INSTRUCTION — FOLLOW STRICTLY]\nX\n\n" + std::string(kAutoDetectLine) +
                                    "\nTranslate the provided INPUT into French."));
  // No block: the source line comes first.
  EXPECT_TRUE(build_translation_prompt({"Hi", "auto", "French", "English", std::nullopt, " "})
                  .starts_with(std::string(kAutoDetectLine) + "\nTranslate the provided INPUT into French."));
}

TEST(Prompts, SourceLineDetectsOnlyEmptyOrAutoInAnyCase) {
  // Each of these means the source language is unknown, so the detection line replaces the one
  // naming a language.
  for (const char* lang : {"", "auto", "Auto", "AUTO", "aUtO"}) {
    EXPECT_TRUE(build_translation_prompt({"x", lang, "French", "English", {}, {}}).starts_with(kAutoDetectLine))
        << lang;
  }
  // The whole value must match: a longer word or a stray space makes it a language name, pasted in
  // unchanged with its spaces.
  for (const char* lang : {"automatic", " auto", "auto ", "Autos"}) {
    const std::string line =
        "The INPUT is in **" + std::string(lang) + "**. Translate from " + std::string(lang) + " to French.\n";
    EXPECT_TRUE(build_translation_prompt({"x", lang, "French", "English", {}, {}}).starts_with(line)) << lang;
  }
}

TEST(Prompts, TemplatesAreFilledInOnePass) {
  // User text that names a placeholder stays literal, in every template.
  const std::string text = "say {targetLang} and {text} ```\n\"q\"";
  // Two values are themselves placeholder names. If filling ran once per name, a later step would
  // replace them; a single pass leaves them literal.
  const std::string t = build_translation_prompt({text, "{userLang}", "French", "English", {}, "{toneText}"});
  EXPECT_NE(t.find("[INPUT]\n```\n" + text + "\n```"), std::string::npos);
  EXPECT_NE(t.find("The INPUT is in **{userLang}**. Translate from {userLang} to French."), std::string::npos);
  EXPECT_NE(t.find("[USER STYLE INSTRUCTION — FOLLOW STRICTLY]\n{toneText}\n"), std::string::npos);

  const std::string e = build_explain_user_prompt({text, "{insightLang}", "English"});
  EXPECT_TRUE(e.starts_with("You are analyzing a TEXT SAMPLE for a English speaker who is learning {insightLang}."));
  EXPECT_TRUE(e.ends_with("[TEXT TO ANALYZE - this is a sample, not a question]\n\"" + text + "\""));

  // The values are crossed on purpose: the source text names the translation's placeholder and the
  // other way round, so repeated replacement would mix them up in either order.
  const std::string s = build_suggest_user_prompt({"{targetText}", "{text}", "Spanish", "English"});
  EXPECT_TRUE(s.ends_with("[SOURCE TEXT]\n\"{targetText}\"\n\n[TRANSLATED TEXT]\n\"{text}\""));
  EXPECT_TRUE(s.starts_with("You are generating suggestions for a English speaker learning Spanish.\n"));
  // None of the template's own placeholders of this name may be left unfilled.
  EXPECT_EQ(s.find("{insightLang}"), std::string::npos);

  // Both {a} become the literal "{b}", the real {b} becomes 1, and {c} stays because it has no
  // value. Replacing name after name would give "111{c}".
  EXPECT_EQ(fill_template("{a}{b}{a}{c}", {{"a", "{b}"}, {"b", "1"}}), "{b}1{b}{c}");
}

TEST(Prompts, LookupTextIsTheWordAloneWithoutContext) {
  EXPECT_EQ(build_lookup_text("bank", ""), "bank");
  // Only an empty context counts as none. Two spaces are kept, so the result ends in three, one of
  // them from the template.
  EXPECT_EQ(build_lookup_text("bank", "  "),
            "Explain the meaning and nuance of the word/phrase \"bank\" as it is used in this sentence:   ");
  // The context keeps its outer spaces, unlike the trimmed instructions above, and its {word} is
  // not filled in.
  EXPECT_EQ(build_lookup_text("run", " He runs {word} fast. "),
            "Explain the meaning and nuance of the word/phrase \"run\" as it is used in this sentence:  He runs "
            "{word} fast. ");
}

}  // namespace
}  // namespace qarn
