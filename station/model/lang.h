// The operator's language, and a text given in both of the station's languages.
#pragma once

#include <string>

namespace station {

enum class Lang { kEn, kZh };

// "en" or "zh"; false for anything else.
inline bool parse_lang(const std::string &name, Lang *lang) {
    if (name != "en" && name != "zh")
        return false;
    *lang = name == "zh" ? Lang::kZh : Lang::kEn;
    return true;
}

// A text in Chinese and in English (UTF-8). A text given once is the same in both.
struct LocalText {
    std::string zh;
    std::string en;

    LocalText() = default;
    LocalText(std::string both) : zh(both), en(std::move(both)) {}  // NOLINT: a plain text
    LocalText(const char *both) : LocalText(std::string(both)) {}   // NOLINT: a plain text
    LocalText(std::string chinese, std::string english)
        : zh(std::move(chinese)), en(std::move(english)) {}

    // The text in `lang`, else in the other language.
    const std::string &in(Lang lang) const {
        const std::string &wanted = lang == Lang::kZh ? zh : en;
        return wanted.empty() ? (lang == Lang::kZh ? en : zh) : wanted;
    }
    bool empty() const { return zh.empty() && en.empty(); }
    void clear() {
        zh.clear();
        en.clear();
    }
    bool operator==(const LocalText &o) const { return zh == o.zh && en == o.en; }
};

}  // namespace station
