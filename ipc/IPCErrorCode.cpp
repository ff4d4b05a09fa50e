/*
 * Defines the shared no-error result: a default-constructed IPCErrorCode with code Ok and empty
 * text.
 */
#include "ipc/IPCErrorCode.h"

namespace Velmora::IPC
{

const IPCErrorCode kIPCNoError;

} // namespace Velmora::IPC
