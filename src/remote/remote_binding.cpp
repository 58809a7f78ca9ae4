#include "remote/remote_binding.h"

// The remote-call library is not bound yet: nothing is loaded or registered.
void bind_remote_library() {}
void register_remote_procedures() {}
void unbind_remote_library() {}
