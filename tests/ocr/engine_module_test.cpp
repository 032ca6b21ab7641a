// The engine as the program loads it: the module from the resources folder
// reads what the linked engine reads, a module that cannot serve says why,
// and the program itself does not carry the engine's libraries.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <utility>

#include "core/app.hpp"
#include "ocr/engine_loader.hpp"
#include "ocr/ocr_fixture.hpp"
#include "ocr/ort_runtime.hpp"
#include "ocr/recognition.hpp"
#include "ocr/unload_cycles.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;

fs::path built_resources() { return fs::path(QARN_BINARY_DIR) / "src/resources"; }

// What a program prints, and its wait status.
std::pair<std::string, int> run_command(std::vector<std::string> args, testing::ChildOptions options = {}) {
  options.output = testing::ChildOptions::Stream::Pipe;
  const std::string program = args.front();
  testing::ChildProcess child(std::move(args), std::move(options));
  if (!child.started()) return {"could not start " + program, -1};
  std::string out = child.read_all();
  return {std::move(out), child.wait()};
}

constexpr testing::ChildOptions::Stream kDiscard = testing::ChildOptions::Stream::Discard;

// Two known lines under the test's own folder, and what reading them gives.
constexpr const char* kTwoLinesRead = "Loaded on first use|The same lines either way";
Result<fs::path> two_lines(const std::string& name) {
  fs::create_directories(test::render_dir() / name / "data");
  return test::render(name, 640, 200, "white", "black", test::kDejaVu, 22,
                      {{20, 60, "Loaded on first use"}, {20, 140, "The same lines either way"}});
}

ocr::RgbImage to_rgb(const CapturedImage& img) {
  ocr::RgbImage rgb{static_cast<int>(img.width), static_cast<int>(img.height), {}};
  for (std::size_t i = 0; i < img.rgba.size(); i += 4)
    rgb.rgb.insert(rgb.rgb.end(), {img.rgba[i], img.rgba[i + 1], img.rgba[i + 2]});
  return rgb;
}

TEST(EngineModule, ReadsExactlyWhatTheLinkedEngineReads) {
  auto module = ocr::load_engine_module(built_resources() / ocr::kEngineModuleFile);
  ASSERT_TRUE(module.has_value()) << module.error().text;
  struct Unload {
    ocr::EngineModule& m;
    ~Unload() { ocr::unload_engine_module(m); }
  } unload{*module};
  EXPECT_TRUE(module->closable);
  // The module's own code, not this test's copy of it.
  EXPECT_NE(module->entry, &ocr::linked_engine_entry());
  auto from_module = build_ocr_engine_from(*module->entry, test::ocr_library(), test::ocr_model_dir());
  ASSERT_TRUE(from_module.has_value()) << from_module.error().text;
  const auto& linked = test::shared_engine();
  ASSERT_TRUE(linked.has_value()) << linked.error().text;

  auto png = test::render("module", 640, 200, "white", "black", test::kDejaVu, 22,
                          {{20, 60, "Loaded on first use"}, {20, 140, "The same lines either way"}});
  ASSERT_TRUE(png.has_value()) << png.error().text;
  auto img = test::read_png(*png);
  ASSERT_TRUE(img.has_value()) << img.error().text;
  const auto rgb = to_rgb(*img);

  Result<ocr::EngineRun> a = fail("not run"), b = fail("not run");
  {
    std::lock_guard lock((*from_module)->lock);
    a = (*from_module)->run(rgb);
  }
  {
    std::lock_guard lock((*linked)->lock);
    b = (*linked)->run(rgb);
  }
  ASSERT_TRUE(a.has_value()) << a.error().text;
  ASSERT_TRUE(b.has_value()) << b.error().text;
  ASSERT_EQ(a->lines.size(), 2u);
  ASSERT_EQ(a->lines.size(), b->lines.size());
  for (std::size_t i = 0; i < a->lines.size(); ++i) {
    EXPECT_EQ(a->lines[i].text, b->lines[i].text);
    EXPECT_EQ(a->lines[i].score, b->lines[i].score);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(a->lines[i].corners[k].x, b->lines[i].corners[k].x);
      EXPECT_EQ(a->lines[i].corners[k].y, b->lines[i].corners[k].y);
    }
  }
  EXPECT_EQ(a->lines[0].text, "Loaded on first use");
  EXPECT_EQ((*from_module)->pipeline ? (*from_module)->entry->class_count(*(*from_module)->pipeline) : 0u, 6624u);
}

TEST(EngineModule, AModuleThatCannotServeSaysWhy) {
  const fs::path dir = test::render_dir() / "modules";
  fs::create_directories(dir);
  std::ofstream(dir / "text.so") << "not a library";
  struct Case {
    fs::path file;
    const char* says;
  } cases[] = {
      {dir / "missing.so", "cannot be loaded"},
      {dir / "text.so", "cannot be loaded"},
      // A real library, but not ours.
      {test::ocr_library(), "has no engine entry"},
  };
  for (const auto& c : cases) {
    auto e = ocr::load_engine_module(c.file);
    ASSERT_FALSE(e.has_value()) << c.file;
    EXPECT_EQ(e.error().text.rfind("recognition engine module: " + c.file.string(), 0), 0u) << e.error().text;
    EXPECT_NE(e.error().text.find(c.says), std::string::npos) << e.error().text;
  }
}

TEST(EngineModule, ABuildWithoutTheModuleFailsBeforeFetchingAnything) {
  const fs::path root = test::render_dir() / "no-module";
  fs::create_directories(root / "data");
  fs::create_directories(root / "resources");
  App app(platform::Platform{}, AppPaths{root / "data", root / "resources"});
  std::atomic<bool> ready{false};
  auto e = build_ocr_engine(app, ready);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text.rfind("recognition engine module: " + (root / "resources" / ocr::kEngineModuleFile).string(), 0),
            0u)
      << e.error().text;
  EXPECT_FALSE(ready.load());
  EXPECT_FALSE(fs::exists(root / "data" / "ocr-v6-models"));

  App without(platform::Platform{}, AppPaths{root / "data", std::nullopt});
  auto w = build_ocr_engine(without, ready);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text.rfind("recognition engine module: ", 0), 0u) << w.error().text;
}

TEST(EngineModule, ABuildRemovesWhatKilledDownloadsLeft) {
  using qarn::testing::write_file;
  const fs::path root = test::render_dir() / "leftovers";
  fs::remove_all(root);
  const fs::path models = root / "data" / "ocr-v6-models";
  const std::vector<fs::path> left = {models / "onnxruntime-linux-x64-1.27.0.tgz.part",
                                      models / "onnxruntime-linux-x64-1.27.0.tgz",
                                      models / "libonnxruntime.so.1.27.part", models / "PP-OCRv6_rec_small.onnx.part",
                                      models / "ppocr_keys_v1.txt.part"};
  const std::vector<fs::path> kept = {models / "PP-OCRv6_rec_small.onnx", models / "notes.part"};
  for (const auto& p : left) write_file(p, "left");
  for (const auto& p : kept) write_file(p, "kept");
  App app(platform::Platform{}, AppPaths{root / "data", root / "resources"});
  std::atomic<bool> ready{false};
  // Even a build that goes no further than the missing module.
  EXPECT_FALSE(build_ocr_engine(app, ready).has_value());
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// After an unload neither the module nor the run time stays mapped, and the
// next build loads both again (the digest checked again) and reads the same.
// Here the engine's libraries are also linked into the test; the child
// below links none of them, as the program does.
TEST(EngineModule, AnUnloadedEngineGivesItsLibrariesBackAndBuildsAgain) {
  const fs::path root = test::render_dir() / "unload";
  auto png = two_lines("unload");
  ASSERT_TRUE(png.has_value()) << png.error().text;
  auto img = test::read_png(*png);
  ASSERT_TRUE(img.has_value()) << img.error().text;
  App app(platform::Platform{}, AppPaths{root / "data", built_resources()});
  auto texts = test::unload_cycles(app, *img, 2);
  ASSERT_TRUE(texts.has_value()) << texts.error().text;
  EXPECT_EQ(*texts, std::vector<std::string>(2, kTwoLinesRead));
}

TEST(EngineModule, UnloadsAndBuildsAgainInAProcessWithoutTheEnginesLibraries) {
  const fs::path root = test::render_dir() / "unload-child";
  auto png = two_lines("unload-child");
  ASSERT_TRUE(png.has_value()) << png.error().text;
  const auto [out, status] =
      run_command({QARN_OCR_UNLOAD_CHILD, built_resources().string(), (root / "data").string(), png->string(), "2"},
                  {.errors = kDiscard});
  std::string expected;
  for (int i = 0; i < 2; ++i) expected += fmt::format("text: {}\n", kTwoLinesRead);
  EXPECT_EQ(out, expected + "ok\n");
  EXPECT_EQ(status, 0) << out;
}

// A resident engine gives back what a run took: it kept the largest run's
// tensors (a screen's 130 MB, a snipe's 400 MB) until its unload ten
// minutes later. A screen of text is read in a process shaped like the
// program's; a sanitizer build's allocator otherwise keeps what is freed.
TEST(EngineModule, AResidentEngineGivesARunsMemoryBack) {
  const fs::path root = test::render_dir() / "memory";
  fs::create_directories(root / "data");
  std::vector<test::TextLine> lines;
  for (int i = 0; i < 12; ++i)
    lines.push_back({40 + 960 * (i % 2), 60 + 80 * (i / 2), fmt::format("Line {} of a screen of settings", i)});
  auto png = test::render("memory", 1920, 1080, "white", "black", test::kDejaVu, 16, lines);
  ASSERT_TRUE(png.has_value()) << png.error().text;
  const auto [out, status] = run_command(
      {QARN_OCR_UNLOAD_CHILD, built_resources().string(), (root / "data").string(), png->string(), "memory"},
      {.errors = kDiscard, .environment = {{"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0"}}});
  ASSERT_EQ(status, 0) << out;
  int grew = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), "grew: %d MB", &grew), 1) << out;
  EXPECT_LE(grew, 40);
}

// The point of the module: none of the engine's libraries is mapped before
// the engine is first built.
TEST(EngineModule, TheProgramDoesNotLinkTheEnginesLibraries) {
  const auto [out, status] = run_command({"readelf", "-d", QARN_PROGRAM});
  ASSERT_EQ(status, 0) << out;
  ASSERT_NE(out.find("(NEEDED)"), std::string::npos) << out;
  for (const char* lib :
       {"libopencv_core", "libopencv_imgproc", "libprotobuf", "libonnx_proto", "libpolyclipping", "libonnxruntime"})
    EXPECT_EQ(out.find(lib), std::string::npos) << lib;
}

}  // namespace
}  // namespace qarn
