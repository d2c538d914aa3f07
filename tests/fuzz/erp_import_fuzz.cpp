// Parses outside bytes as an ERP import file for the vault "Sales".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "suite/tallybridge/erp_documents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<SpErpMgrNS::ImportValue> values;
    std::wstring error;
    tallybridge::ParseImportDocument(std::string_view(reinterpret_cast<const char*>(data), size), L"Sales", &values,
                                     &error);
    return 0;
}
