/*
 * Writes a reflected command to a Blob and reads it back; both directions must handle the same
 * fields in the same order, because nothing in the stored form names or tags a field.
 */
#include "dbserver/reflection/reflected_cmd.h"

ReflectedCmd::~ReflectedCmd() = default;

void ReflectedCmd::mvWriteStoredForm(Blob& blob) const {
    mvWriteToBlob(blob);
    blob << carriedValue;
    blob.mvWrite(&vaultGuid, sizeof(vaultGuid));  // the platform is little-endian, as the header's id
    blob << originServer;
}

std::shared_ptr<ReflectedCmd> ReflectedCmd::mpoCreateFromBlob(Blob& blob) {
    auto command = std::make_shared<ReflectedCmd>();
    if (!command->mbReadFromBlob(blob)) return nullptr;
    blob >> command->carriedValue;
    blob.mvRead(&command->vaultGuid, sizeof(command->vaultGuid));
    blob >> command->originServer;
    return command;
}
