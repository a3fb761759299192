// The system's language as the pages need it, from the POSIX locale variables.
#include "platform/language.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

TEST(Language, TheFirstSetLocaleVariableDecides) {
  // LC_ALL, LC_MESSAGES, LANG → the language.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"", "", "zh_CN.UTF-8", "zh"},
      {"", "", "zh_TW.Big5", "zh"},
      {"", "", "zh", "zh"},
      {"", "", "zh_SG@stroke", "zh"},
      {"", "", "ZH_cn.utf8", "zh"},
      {"", "", "zh-Hans", "zh"},
      {"", "", "en_US.UTF-8", "en"},
      {"", "", "de_DE.UTF-8", "en"},
      {"", "", "C.UTF-8", "en"},
      {"", "", "POSIX", "en"},
      {"", "", "z", "en"},
      {"", "", "zha_CN", "en"},  // another language whose code begins with the letters
      {"", "", "", "en"},        // nothing set
      {"", "en_GB.UTF-8", "zh_CN.UTF-8", "en"},  // LC_MESSAGES before LANG
      {"", "zh_CN.UTF-8", "en_US.UTF-8", "zh"},
      {"C", "zh_CN.UTF-8", "zh_CN.UTF-8", "en"},  // LC_ALL before both
      {"zh_CN.UTF-8", "en_US.UTF-8", "C", "zh"},
  };
  for (const auto& [lcAll, lcMessages, lang, want] : cases) {
    SCOPED_TRACE("LC_ALL=" + lcAll + " LC_MESSAGES=" + lcMessages + " LANG=" + lang);
    EXPECT_EQ(platform::LanguageOfLocale({lcAll, lcMessages, lang}), want);
  }
}

}  // namespace
