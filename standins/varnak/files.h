// The file object of the system the layer is built for; CreateFiles hands it out.
#ifndef CFG_STANDINS_VARNAK_FILES_H_
#define CFG_STANDINS_VARNAK_FILES_H_

#include "varnak.h"

IFiles* NewPlatformFiles();

#endif  // CFG_STANDINS_VARNAK_FILES_H_
