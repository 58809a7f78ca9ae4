// The system utility layer's interface is its stand-in's header; code that still names it here
// gets that header.
#include "../../standins/varnak/include/varnak.h"
