/*
 * Wraps the Protocol Buffers version check and library shutdown as plain functions.
 */
#include "protobufhelper.h"

#include <google/protobuf/stubs/common.h>

void verifyProtobufVersion()
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

void shutdownProtobuf()
{
    google::protobuf::ShutdownProtobufLibrary();
}
