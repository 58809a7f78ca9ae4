// Reading numbers from setting texts the same way in every process, whatever locale it set.
#ifndef CFG_PLATFORM_NUMBERS_H_
#define CFG_PLATFORM_NUMBERS_H_

// text converted as atof does in the C locale ("2.5" is 2.5 also where the decimal mark is a
// comma): leading white space, a sign, then the longest number; 0.0 when there is none.
double ParseDouble(const char* text) noexcept;

#endif  // CFG_PLATFORM_NUMBERS_H_
