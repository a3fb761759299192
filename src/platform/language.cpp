#include "platform/language.h"

#include <cstdlib>
#include <string_view>

namespace platform {
namespace {

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// "zh" alone or followed by a territory, codeset or modifier ("zh_CN", "zh.GB18030",
// "zh@pinyin"); not a longer language code that merely begins with the letters.
bool IsChineseLocale(std::string_view locale) {
  if (locale.size() < 2) return false;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (lower(locale[0]) != 'z' || lower(locale[1]) != 'h') return false;
  if (locale.size() == 2) return true;
  const char next = locale[2];
  return next == '_' || next == '-' || next == '.' || next == '@';
}

}  // namespace

std::string LanguageOfLocale(const LocaleInputs& inputs) {
  for (const std::string* value : {&inputs.lcAll, &inputs.lcMessages, &inputs.lang}) {
    if (value->empty()) continue;
    return IsChineseLocale(*value) ? kLanguageChinese : kLanguageEnglish;
  }
  return kLanguageEnglish;
}

std::string SystemLanguage() {
  return LanguageOfLocale(
      {EnvironmentValue("LC_ALL"), EnvironmentValue("LC_MESSAGES"), EnvironmentValue("LANG")});
}

}  // namespace platform
