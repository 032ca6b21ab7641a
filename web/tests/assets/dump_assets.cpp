// Prints the compiled asset table as JSON so the web tests can check it from the C++ side.
#include <cstdio>
#include <string_view>

#include "bridge/asset_table.hpp"

namespace {

// Writes a JSON string, escaping quotes and backslashes alone: a"b comes out as a\"b. Control
// characters pass through raw and would make the output invalid, so the text must hold none.
void print_text(std::string_view s) {
    std::putchar('"');
    for (char c : s) {
        if (c == '"' || c == '\\') std::putchar('\\');
        std::putchar(c);
    }
    std::putchar('"');
}

}  // namespace

int main() {
    using namespace qarn::assets;
    std::printf("{\"entries\":[");
    // Each element writes its comma before itself unless it is the first, so the flag has to be
    // reset before the next array starts.
    bool first = true;
    for (const AssetEntry& e : asset_entries()) {
        std::printf("%s{\"path\":", first ? "" : ",");
        print_text(e.path);
        std::printf(",\"hex\":\"");
        // Taking bytes as unsigned keeps them at two digits. A signed 0xff would widen to
        // ffffffff.
        for (unsigned char b : e.data) std::printf("%02x", b);
        std::printf("\"}");
        first = false;
    }
    std::printf("],\"scriptHashes\":[");
    first = true;
    for (std::string_view h : script_hashes()) {
        std::printf("%s", first ? "" : ",");
        print_text(h);
        first = false;
    }
    std::printf("],\"pages\":[");
    first = true;
    for (const PageHashes& p : page_hash_entries()) {
        std::printf("%s{\"path\":", first ? "" : ",");
        print_text(p.path);
        std::printf(",\"hashes\":[");
        bool firstHash = true;
        // Hashes come from the lookup by path rather than from the entry, so the output shows what
        // that lookup returns.
        for (std::string_view h : page_hashes(p.path)) {
            std::printf("%s", firstHash ? "" : ",");
            print_text(h);
            firstHash = false;
        }
        std::printf("]}");
        first = false;
    }
    std::printf("],\"style\":");
    print_text(kStyleNoncePlaceholder);
    std::printf(",\"script\":");
    print_text(kScriptNoncePlaceholder);
    std::printf("}\n");
    return 0;
}
