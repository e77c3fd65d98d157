// Reading the hand-written golden texts and fixture tables of the panel tests.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::test {

inline std::string read_test_file(const std::string& name) {
    std::ifstream in(std::string(PANEL_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing test data file " + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The "### name" sections of fixed_texts.txt, each body without its final line break.
inline const std::map<std::string, std::string>& fixed_texts() {
    static const std::map<std::string, std::string> sections = [] {
        std::map<std::string, std::string> out;
        std::istringstream in(read_test_file("fixed_texts.txt"));
        std::string line, current;
        std::vector<std::string> lines;
        bool in_section = false;
        auto flush = [&] {
            if (!in_section) return;
            std::string body;
            for (std::size_t i = 0; i < lines.size(); ++i) body += (i > 0 ? "\n" : "") + lines[i];
            out[current] = body;
        };
        while (std::getline(in, line)) {
            if (line.rfind("### ", 0) == 0) {
                flush();
                current = line.substr(4);
                lines.clear();
                in_section = true;
            } else if (in_section) {
                lines.push_back(line);
            }
        }
        flush();
        return out;
    }();
    return sections;
}

inline const std::string& fixed_text(const std::string& name) {
    const auto& all = fixed_texts();
    auto it = all.find(name);
    if (it == all.end()) throw std::runtime_error("no golden section " + name);
    return it->second;
}

}  // namespace qv::test
