// Start and end calls of the Protocol Buffers runtime.
#pragma once

// Ends the process when the linked runtime does not fit the generated code.
void verifyProtobufVersion();
// Releases the runtime's global data; no message may be used afterwards.
void shutdownProtobuf();
