// GBK <-> UTF-8 for the tests with Windows' own code page 936.
#include "tests/support/text.h"

#include <windows.h>

#include <stdexcept>

namespace k5test {
namespace {

std::wstring wide(UINT page, std::string_view in) {
    // The Windows call fails on a length of zero, so an empty text is answered before it.
    if (in.empty())
        return std::wstring();
    // The call without a buffer returns the number of wide characters needed; MB_ERR_INVALID_CHARS
    // makes it fail on malformed bytes instead of replacing them.
    const int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, in.data(),
                                      static_cast<int>(in.size()), nullptr, 0);
    if (n <= 0)
        throw std::runtime_error("text does not convert");
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()),
                        out.data(), n);
    return out;
}

std::string narrow(UINT page, const std::wstring &in) {
    if (in.empty())
        return std::string();
    BOOL lossy = FALSE;
    // WideCharToMultiByte() rejects this flag pointer for CP_UTF8, so it is null for that page.
    BOOL *lossy_out = page == CP_UTF8 ? nullptr : &lossy;
    const int n = WideCharToMultiByte(page, 0, in.data(), static_cast<int>(in.size()), nullptr, 0,
                                      nullptr, lossy_out);
    // A character the code page lacks would become a default character; the flag turns that into
    // an exception.
    if (n <= 0 || lossy)
        throw std::runtime_error("text does not convert");
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(page, 0, in.data(), static_cast<int>(in.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

}  // namespace

std::string gbk(std::string_view utf8_text) {
    return narrow(936, wide(CP_UTF8, utf8_text));
}

// Text that is not valid GBK is returned as it is, so failure messages still print.
std::string utf8(std::string_view gbk_text) {
    try {
        return narrow(CP_UTF8, wide(936, gbk_text));
    } catch (const std::exception &) {
        return std::string(gbk_text);
    }
}

}  // namespace k5test
