#include "cli/CliMask.h"

#include "net/HttpUtil.h"
#include "util/StringUtil.h"

#include <cctype>

const char* const CliMask::HIDDEN = "*****";

void CliMask::hideFrom(std::vector<std::string>& tokens, const std::vector<std::size_t>& words, std::size_t first)
{
    for (std::size_t k = first; k < words.size(); ++k) {
        tokens[words[k]] = HIDDEN;
    }
}

void CliMask::hideProxySecrets(const std::vector<std::string>& tokens, std::vector<std::string>& masked,
                               const std::vector<std::size_t>& words, std::size_t first)
{
    for (std::size_t k = first; k < words.size(); ++k) {
        masked[words[k]] = HttpUtil::withoutUserInfo(masked[words[k]]);
        if (StringUtil::equalsIgnoreCase(tokens[words[k]], "cred")) {
            hideFrom(masked, words, k + 2); // cred <user> <password> ...
            return;
        }
    }
}

std::vector<std::string> CliMask::maskTokens(const std::vector<std::string>& tokens)
{
    std::vector<std::string> masked = tokens;
    std::vector<std::size_t> words; // where the non-empty tokens stand
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!tokens[i].empty()) {
            words.push_back(i);
        }
    }
    // The command name is the second word, or the first when the mode is missing; a mistyped
    // mode still hides the password.
    for (std::size_t name = 0; name < 2 && name < words.size(); ++name) {
        const std::string& word = tokens[words[name]];
        if (StringUtil::equalsIgnoreCase(word, "user")) {
            hideFrom(masked, words, name + 2); // user <id> <password>
        } else if (StringUtil::equalsIgnoreCase(word, "turnCred")) {
            hideFrom(masked, words, name + 3); // turnCred <user> <realm> <password>
        } else if (StringUtil::equalsIgnoreCase(word, "httpproxy")) {
            hideProxySecrets(tokens, masked, words, name + 1);
        } else {
            continue;
        }
        break;
    }
    return masked;
}

std::string CliMask::maskLine(const std::string& line)
{
    // The parser splits at blanks, but a secret that a tab or another blank-like byte separates
    // (a mistyped request) must be hidden as well: every such byte separates here.
    std::vector<std::string> tokens(1);
    std::string separators;
    for (const char c : line) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            separators += c;
            tokens.emplace_back();
        } else {
            tokens.back() += c;
        }
    }
    const std::vector<std::string> masked = maskTokens(tokens);
    std::string text;
    for (std::size_t i = 0; i < masked.size(); ++i) {
        text += masked[i];
        if (i < separators.size()) {
            text += separators[i];
        }
    }
    return text;
}

namespace {
std::string escaped(char c)
{
    switch (c) {
    case '\t':
        return "\\t";
    case '\r':
        return "\\r";
    case '\n':
        return "\\n";
    default: {
        static const char digits[] = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(c);
        return std::string("\\x") + digits[byte >> 4] + digits[byte & 0xf];
    }
    }
}
} // namespace

std::string CliMask::forLog(const std::string& line)
{
    return escapeControl(maskLine(line));
}

std::string CliMask::escapeControl(const std::string& line)
{
    std::string text;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        text += byte < 0x20 || byte == 0x7f ? escaped(c) : std::string(1, c);
    }
    return text;
}
