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
