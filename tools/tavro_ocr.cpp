// tavro-ocr: recognises the printed text of one image file with the local
// Tesseract engine and prints {"language": ..., "text": ...} on standard
// output. Runs as a child of the program under an address-space cap, so a
// hostile image can only end this process. Failures: a message on standard
// error and exit status 1.
#include <allheaders.h>
#include <fcntl.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Decoding takes about 4 bytes a pixel and the engine keeps several copies;
// past this the address-space cap would end the run anyway.
constexpr int64_t kMaxPixels = 50'000'000;

int refuse(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    return 1;
}

// The engine reports a missing language file on standard error; the caller
// reads our own message there, so its chatter is kept out while probing.
class QuietStderr {
public:
    QuietStderr() : saved_(::dup(2)) {
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            ::dup2(null_fd, 2);
            ::close(null_fd);
        }
    }
    ~QuietStderr() {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_;
};

struct PixDeleter {
    void operator()(Pix* p) const { pixDestroy(&p); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return refuse("用法: tavro-ocr <图片路径>");
    setMsgSeverity(L_SEVERITY_NONE);
    const char* path = argv[1];

    // Some variants (newer BMP headers among them) have no header reader; those
    // are decoded directly and only the address-space cap guards them.
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    if (pixReadHeader(path, &format, &w, &h, &bps, &spp, &cmap) == 0 &&
        static_cast<int64_t>(w) * static_cast<int64_t>(h) > kMaxPixels)
        return refuse("图片像素尺寸超过本地 OCR 上限");

    tesseract::TessBaseAPI api;
    std::string language;
    {
        QuietStderr quiet;
        for (const char* candidate : {"chi_sim+eng", "chi_sim", "eng"}) {
            if (api.Init(nullptr, candidate, tesseract::OEM_LSTM_ONLY) == 0) {
                language = candidate;
                break;
            }
        }
    }
    if (language.empty())
        return refuse("系统未安装任何 Tesseract OCR 语言包（请安装 tesseract-ocr-chi-sim 或 tesseract-ocr-eng）");
    api.SetVariable("debug_file", "/dev/null");

    std::unique_ptr<Pix, PixDeleter> pix(pixRead(path));
    // The caller knows this text (kOcrUndecodable): such an image in a PDF is no page.
    if (!pix) return refuse("图片解码失败（文件损坏或格式不受支持）");
    if (static_cast<int64_t>(pixGetWidth(pix.get())) * pixGetHeight(pix.get()) > kMaxPixels)
        return refuse("图片像素尺寸超过本地 OCR 上限");
    api.SetImage(pix.get());
    if (api.Recognize(nullptr) != 0) return refuse("识别过程失败");

    std::string text;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        bool first = true;
        do {
            std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!line) continue;
            std::string s(line.get());
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            if (!first) text += '\n';
            text += s;
            first = false;
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api.End();

    const nlohmann::ordered_json out = {{"language", language}, {"text", text}};
    const std::string body = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(body.data(), 1, body.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
