/*
 * Translates between method numbers and wire names by scanning one constant table in either
 * direction.
 */
#include "sipstack/MethodTypes.h"

#include <array>
#include <utility>

namespace sipstack {

namespace {

// A method added to the enum needs a row here and a higher count; without the row its name reads
// as UNKNOWN and its number gives an empty name.
constexpr std::array<std::pair<MethodTypes, std::string_view>, 15> methodNames{{
    {ACK, "ACK"},
    {BYE, "BYE"},
    {CANCEL, "CANCEL"},
    {INVITE, "INVITE"},
    {NOTIFY, "NOTIFY"},
    {OPTIONS, "OPTIONS"},
    {REFER, "REFER"},
    {REGISTER, "REGISTER"},
    {SUBSCRIBE, "SUBSCRIBE"},
    {MESSAGE, "MESSAGE"},
    {INFO, "INFO"},
    {PRACK, "PRACK"},
    {PUBLISH, "PUBLISH"},
    {SERVICE, "SERVICE"},
    {UPDATE, "UPDATE"},
}};

} // namespace

MethodTypes getMethodType(std::string_view name)
{
    for (const auto& [method, text] : methodNames) {
        if (text == name) {
            return method;
        }
    }
    return UNKNOWN;
}

std::string getMethodName(MethodTypes method)
{
    for (const auto& [known, text] : methodNames) {
        if (known == method) {
            return std::string(text);
        }
    }
    return {};
}

} // namespace sipstack
