#include "cli/CliMask.h"

#include "net/HttpUtil.h"
#include "util/StringUtil.h"

const char* const CliMask::HIDDEN = "*****";

void CliMask::hideFrom(std::vector<std::string>& tokens, const std::vector<std::size_t>& words, std::size_t first)
{
    for (std::size_t k = first; k < words.size(); ++k) {
        tokens[words[k]] = HIDDEN;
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
    if (words.size() < 3 || !StringUtil::equalsIgnoreCase(tokens[words[0]], "set")) {
        return masked;
    }
    const std::string& name = tokens[words[1]];
    if (StringUtil::equalsIgnoreCase(name, "user")) {
        hideFrom(masked, words, 3); // set user <id> <password>
    } else if (StringUtil::equalsIgnoreCase(name, "turnCred")) {
        hideFrom(masked, words, 4); // set turnCred <user> <realm> <password>
    } else if (StringUtil::equalsIgnoreCase(name, "httpproxy")) {
        for (std::size_t k = 2; k < words.size(); ++k) {
            masked[words[k]] = HttpUtil::withoutUserInfo(masked[words[k]]);
            if (StringUtil::equalsIgnoreCase(tokens[words[k]], "cred")) {
                hideFrom(masked, words, k + 2); // cred <user> <password> ...
                break;
            }
        }
    }
    return masked;
}

std::string CliMask::maskLine(const std::string& line)
{
    std::vector<std::string> tokens;
    StringUtil::split(line, " ", &tokens);
    std::vector<std::string> masked = maskTokens(tokens);
    if (masked == tokens) {
        return line;
    }
    std::string text;
    for (std::size_t i = 0; i < masked.size(); ++i) {
        text += (i == 0 ? "" : " ") + masked[i];
    }
    return text;
}
