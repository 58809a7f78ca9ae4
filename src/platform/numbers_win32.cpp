// Numbers in the C locale on Windows.
#include <locale.h>
#include <stdlib.h>

#include "platform/numbers.h"

double ParseDouble(const char* text) noexcept {
  static const _locale_t c_locale = _create_locale(LC_NUMERIC, "C");
  if (c_locale == nullptr) return strtod(text, nullptr);
  return _strtod_l(text, nullptr, c_locale);
}
