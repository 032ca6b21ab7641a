/*
 * Checks how embedded, Brotli-compressed assets are served: which file answers a request path,
 * which content type it gets, and how a page's nonces and hashes end up in its content security
 * policy. Fixture builds a small AssetSource, and serve_asset looks a path up in it, unpacks the
 * data and, for pages, replaces the nonce placeholders and returns the matching policy. The source
 * only refers to the compressed bytes, so whatever owns them has to live until the request is
 * done.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "bridge/assets.hpp"
#include "bridge/context.hpp"

namespace qarn::config {
namespace {

std::vector<unsigned char> compress(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Holds the room available on the way in and the number of bytes written on the way out, by
  // which the buffer is then cut.
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &n, out.data()));
  out.resize(n);
  return out;
}

const std::string kPage =
    "<!doctype html><html><head><style nonce=\"@STYLE@\">body{}</style>"
    "<script type=\"module\" src=\"/assets/app.js\"></script></head><body></body></html>";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x');

struct Fixture {
  // Owns the bytes that the entries in src point to. A copied Fixture would still point into the
  // original, so the tests use each one in place.
  std::vector<std::vector<unsigned char>> blobs;
  std::vector<std::string_view> page_inline = {"'sha256-inline'"};
  AssetSource src;
  Fixture() {
    auto add = [&](std::string_view path, std::string_view text) {
      blobs.push_back(compress(text));
      src.entries.push_back({path, blobs.back()});
    };
    // Room for all seven compressed files below, so the vector does not move while entries refer
    // to its elements.
    blobs.reserve(8);
    add("/index.html", kPage);
    add("/assets/app.js", "export const x = 1;");
    add("/assets/app.css", "body{color:red}");
    add("/logo.png", kPng);
    add("/favicon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    add("/docs/index.html", "<html>docs</html>");
    add("/about.html", "<html>about</html>");
    // Static because the entry keeps only a view of it, which must stay valid after the
    // constructor returns. The bytes are not a valid Brotli stream.
    static const unsigned char broken[] = {0x1b, 0xff, 0xff, 0xff, 0x00};
    src.entries.push_back({"/broken.js", broken});
    src.script_hashes = {"'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='",
                         "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='"};
    src.page_hashes = {{"/index.html", page_inline}};
    src.style_nonce_placeholder = "@STYLE@";
    src.script_nonce_placeholder = "@SCRIPT@";
  }
};

std::string text(const ServedAsset& a) { return {a.body.begin(), a.body.end()}; }

// A path that names no file is also tried with ".html" and with "/index.html" added, and in the
// end the root page answers, so "/about" gives the about page and "/settings" the root. Percent
// escapes are decoded before the lookup.
TEST(Assets, PathFallbacksAsATable) {
  Fixture f;
  auto policy = build_app_config().csp;
  struct Case {
    const char* request;
    const char* served;
    const char* type;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/INDEX.HTML", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/app%2Ejs", "/assets/app.js", "text/javascript"},
      {"/assets/app.css", "/assets/app.css", "text/css"},
      {"/logo.png", "/logo.png", "image/png"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/broken.js", "/index.html", "text/html"},  // a stream that does not decode counts as absent
  };
  for (const auto& c : cases) {
    auto r = serve_asset(f.src, policy, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.served) << c.request;
    EXPECT_EQ(r->content_type, c.type) << c.request;
    // Only pages carry a policy; scripts, styles and images come without one.
    EXPECT_EQ(r->csp.has_value(), std::string_view(c.served).ends_with(".html")) << c.request;
  }
  auto png = serve_asset(f.src, policy, "/logo.png");
  // The image starts with the PNG signature, which is not valid text, so this shows that the body
  // passes through byte for byte.
  EXPECT_EQ(text(*png), kPng);
}

TEST(Assets, EveryPageResponseCarriesAFreshNonceAndTheHashes) {
  Fixture f;
  auto policy = build_app_config().csp;
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto r = serve_asset(f.src, policy, "/");
    ASSERT_TRUE(r);
    std::smatch m;
    std::string body = text(*r);
    ASSERT_TRUE(std::regex_search(body, m, std::regex("nonce=\"([0-9]+)\""))) << body;
    std::string n = m[1];
    // The insert reports false for a number already in the set, which would mean that two
    // responses shared a nonce.
    EXPECT_TRUE(seen.insert(n).second) << "nonce repeated";
    const std::string& csp = *r->csp;
    EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' 'nonce-" + n + "'"), std::string::npos) << csp;
    // The source's shared script hashes come first, in their given order, and the hash listed for
    // this page follows them.
    EXPECT_NE(csp.find("script-src 'self' 'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' "
                       "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=' 'sha256-inline'"),
              std::string::npos)
        << csp;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    // The two positions are equal only if no nonce stands ahead of the script rule. The check
    // above already has the hashes follow 'self' directly.
    EXPECT_EQ(csp.find("'nonce-", csp.find("script-src")), csp.find("'nonce-")) << "no script nonce";
    EXPECT_EQ(body.find("@STYLE@"), std::string::npos);
  }
}

TEST(Assets, EachPlaceholderGetsItsOwnNumber) {
  Fixture f;
  std::string page =
      "<html><style nonce=\"@STYLE@\"></style><style nonce=\"@STYLE@\"></style>"
      "<script nonce=\"@SCRIPT@\"></script></html>";
  auto blob = compress(page);
  // Entry 0 is the root page. The new bytes belong to the local blob, which outlives the call
  // below.
  f.src.entries[0].data = blob;
  std::uint64_t next = 41;
  // The counter replaces the usual source of numbers and first returns 42. The script placeholder
  // gets that one although it stands last in the page; the styles then take 43 and 44 in page
  // order.
  auto r = serve_asset(f.src, build_app_config().csp, "/index.html", [&] { return ++next; });
  ASSERT_TRUE(r);
  EXPECT_EQ(text(*r),
            "<html><style nonce=\"43\"></style><style nonce=\"44\"></style><script nonce=\"42\"></script></html>");
  EXPECT_NE(r->csp->find("script-src 'self' 'nonce-42' 'sha256-"), std::string::npos) << *r->csp;
  EXPECT_NE(r->csp->find("'nonce-43' 'nonce-44'"), std::string::npos);
}

TEST(Assets, MissingPageIsAnError) {
  AssetSource empty;
  auto r = serve_asset(empty, {}, "/x");
  ASSERT_FALSE(r);
  // The text names the last fallback that was tried, not the requested path.
  EXPECT_EQ(r.error().text, "asset not found: /index.html");
}

// Without content the extension decides: no extension gives the generic binary type, an unknown
// one gives HTML.
TEST(Assets, ContentTypesByExtensionAndSignature) {
  std::vector<std::uint8_t> none;
  EXPECT_EQ(asset_content_type("/a.json", none), "application/json");
  EXPECT_EQ(asset_content_type("/a.ico", none), "image/vnd.microsoft.icon");
  EXPECT_EQ(asset_content_type("/a.txt", none), "text/plain");
  EXPECT_EQ(asset_content_type("/LICENSE", none), "application/octet-stream");
  EXPECT_EQ(asset_content_type("/a.weird", none), "text/html");
  // Content that looks like HTML wins over the .txt extension, even after leading spaces.
  std::string html = "  <!DOCTYPE html>";
  EXPECT_EQ(asset_content_type("/a.txt", std::vector<std::uint8_t>(html.begin(), html.end())), "text/html");
}

TEST(Assets, PercentDecoding) {
  EXPECT_EQ(percent_decode("/a%20b"), "/a b");
  EXPECT_EQ(percent_decode("/100%"), "/100%");
  // An escape without two hex digits is kept as written, so broken input is neither dropped nor an
  // error.
  EXPECT_EQ(percent_decode("/%zz%4"), "/%zz%4");
}

}  // namespace
}  // namespace qarn::config
