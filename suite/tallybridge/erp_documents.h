#pragma once
// The two XML formats of the ERP library (described in tallybridge.h): the export file it
// writes and the import file it reads.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "suite/querant/sp_erp_records.h"

namespace tallybridge {

// The largest import file that is read.
inline constexpr size_t kMaxImportFileBytes = 16u << 20;

// The UTF-8 bytes of the export file of one batch run. False with the reason when libxml2
// cannot build it.
bool BuildExportDocument(const std::wstring& vault, const SpErpMgrNS::ExportBatch& batch, uint64_t serial,
                         const std::vector<SpErpMgrNS::ExportOperation>& operations, std::string* bytes,
                         std::wstring* error);

// The values of one import file for `vault`, read with no network access, no DTD and no
// entity expansion: a document with a document type declaration is refused before any of
// it is used, as is one for another vault, one that is not well-formed UTF-8 XML or one that
// breaks the format. `*values` is changed only on success.
bool ParseImportDocument(std::string_view bytes, const std::wstring& vault,
                         std::vector<SpErpMgrNS::ImportValue>* values, std::wstring* error);

}  // namespace tallybridge
