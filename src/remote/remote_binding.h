// Binding of the remote-call library and registration of the remote procedures.
#ifndef CFG_REMOTE_REMOTE_BINDING_H_
#define CFG_REMOTE_REMOTE_BINDING_H_

// Loads "tramelo.dll" and looks up its entries; does nothing while it is loaded.
void bind_remote_library();
// Registers the remote procedures with the loaded library.
void register_remote_procedures();
void unbind_remote_library();

#endif  // CFG_REMOTE_REMOTE_BINDING_H_
