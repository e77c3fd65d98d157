// Writes the objects, the cross-reference table and the trailer of small test PDFs.
#include "tests/support/pdf_writer.hpp"

#include <zlib.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace qv::test {

namespace {

// Collects numbered objects and lays them out with a correct cross-reference table.
class PdfBuilder {
public:
    // Reserves the next object number.
    int reserve() {
        objects_.emplace_back();
        return static_cast<int>(objects_.size());
    }
    void set(int number, std::string body) { objects_[static_cast<std::size_t>(number - 1)] = std::move(body); }
    int add(std::string body) {
        const int n = reserve();
        set(n, std::move(body));
        return n;
    }
    static std::string stream(std::string_view dict_extra, std::string_view data) {
        return "<< /Length " + std::to_string(data.size()) + std::string(dict_extra) + " >>\nstream\n" +
               std::string(data) + "\nendstream";
    }
    std::string finish(int root) const {
        std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
        std::vector<std::size_t> offsets;
        for (std::size_t i = 0; i < objects_.size(); ++i) {
            offsets.push_back(out.size());
            out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
        }
        const std::size_t xref = out.size();
        out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
        for (std::size_t off : offsets) {
            char line[32];
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
            out += line;
        }
        out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " + std::to_string(root) +
               " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return out;
    }

private:
    std::vector<std::string> objects_;
};

// UTF-8 to Latin-1 bytes (WinAnsi agrees on the printable range), written as a PDF literal string.
std::string pdf_string(std::string_view utf8) {
    std::string out = "(";
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        unsigned c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x80) {
            unsigned cp = '?';
            if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
                cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
                ++i;
            } else {
                while (i + 1 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) ++i;
            }
            c = cp <= 0xFF ? cp : '?';
        }
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x80) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + ")";
}

std::string text_content(std::string_view text) {
    std::string out = "BT\n/F1 11 Tf\n14 TL\n50 800 Td\n";
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        out += pdf_string(text.substr(start, nl - start)) + " Tj T*\n";
        start = nl + 1;
    }
    return out + "ET\n";
}

std::string font_object() { return "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"; }

std::string page_object(int parent, int content, int font, int image = 0) {
    std::string resources = "/Font << /F1 " + std::to_string(font) + " 0 R >>";
    if (image) resources += " /XObject << /Im0 " + std::to_string(image) + " 0 R >>";
    return "<< /Type /Page /Parent " + std::to_string(parent) + " 0 R /MediaBox [0 0 595 842] /Resources << " +
           resources + " >> /Contents " + std::to_string(content) + " 0 R >>";
}

std::string build(const std::vector<std::string>& contents, bool with_image) {
    PdfBuilder b;
    const int catalog = b.reserve();
    const int pages = b.reserve();
    const int font = b.add(font_object());
    int image = 0;
    if (with_image) {
        const std::string pixels(64 * 64, '\x80');
        image = b.add(PdfBuilder::stream(" /Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceGray "
                                         "/BitsPerComponent 8",
                                         pixels));
    }
    std::string kids;
    for (const auto& content : contents) {
        const int c = b.add(PdfBuilder::stream("", content));
        const int p = b.add(page_object(pages, c, font, image));
        kids += std::to_string(p) + " 0 R ";
    }
    b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
    b.set(pages, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>");
    return b.finish(catalog);
}

}  // namespace

std::string make_text_pdf(const std::vector<std::string>& pages) {
    std::vector<std::string> contents;
    for (const auto& p : pages) contents.push_back(text_content(p));
    return build(contents, false);
}

std::string make_image_only_pdf(int page_count) {
    std::vector<std::string> contents(static_cast<std::size_t>(page_count), "q 400 0 0 400 100 300 cm /Im0 Do Q\n");
    return build(contents, true);
}

std::string make_deflate_bomb_pdf(std::size_t inflated_bytes) {
    std::string unit;
    for (int i = 0; i < 64; ++i) unit += "BT /F1 8 Tf 20 20 Td (ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz) Tj ET\n";
    z_stream z{};
    if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit failed");
    std::string compressed;
    char out[1 << 16];
    std::size_t fed = 0;
    while (true) {
        const bool last = fed + unit.size() >= inflated_bytes;
        z.next_in = reinterpret_cast<Bytef*>(unit.data());
        z.avail_in = static_cast<uInt>(unit.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = sizeof out;
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            compressed.append(out, sizeof out - z.avail_out);
        } while (z.avail_out == 0 || (last && z.avail_in > 0));
        fed += unit.size();
        if (last) break;
    }
    deflateEnd(&z);

    PdfBuilder b;
    const int catalog = b.reserve();
    const int pages = b.reserve();
    const int font = b.add(font_object());
    const int content = b.add(PdfBuilder::stream(" /Filter /FlateDecode", compressed));
    const int page = b.add(page_object(pages, content, font));
    b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
    b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
    return b.finish(catalog);
}

}  // namespace qv::test
