// Numbers in the C locale on POSIX systems.
#include <locale.h>
#include <stdlib.h>

#include "platform/numbers.h"

double ParseDouble(const char* text) noexcept {
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) return strtod(text, nullptr);
  return strtod_l(text, nullptr, c_locale);
}
