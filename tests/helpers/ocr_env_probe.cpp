// Put where the OCR helper is looked for: instead of recognising the image it
// answers, as the helper's JSON, the names in its environment and the
// temporary folder it was given, so a test sees what reached the helper.
#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace

int main() {
    std::string names;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        names += entry.substr(0, entry.find('=')) + " ";
    }
    const char* tmp = std::getenv("TMPDIR");
    std::printf("{\"language\":\"probe\",\"text\":\"%s TMPDIR=%s\"}\n", escaped(names).c_str(),
                escaped(tmp ? tmp : "").c_str());
    return 0;
}
