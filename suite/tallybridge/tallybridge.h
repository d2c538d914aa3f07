#pragma once
// The product suite's ERP library as far as this system uses it: the export batches of a
// vault database (ErpExportBatches), its import rules (ErpXmlTransactionOptionsImport) and
// their runs (ErpXmlTransactionsImport), with the collected error messages (ErrMsgsHolder) and
// the stop request (ProcessTerminator) they share. The database work goes through the ERP
// procedures of the stored-procedure library (SpErpMgrWrapper), the files are XML read and
// written with libxml2.
//
// Tables of a vault database (created by the ERP schema script of the test fixtures, erp.sql):
//   ErpExportBatches (Id INT key, Name, OutputFolder, Enabled)
//       one export batch; OutputFolder is an absolute path on the service's machine, under one
//       of the folder roots the caller sets.
//   ErpExportQueue (Id BIGINT auto key, BatchId, Kind, ParentItem, ChildItem, Quantity,
//       Position, Level, DocumentId, Serial NULL, Exported 0/1)
//       the queued operations; Serial is the file they were last given to, Exported 1 once
//       that file was written.
//   ErpExportFiles (Serial BIGINT key, BatchId, FileName, Written 0/1)
//       every serial number the database has given, unique, whether its file was written or
//       not (a crash or failure between the two steps leaves Written 0).
//   ErpImportRules (Id INT key, Name, PollFrequency minutes, Folder, FileMask NULL)
//       the import rules; a NULL or empty FileMask means "*.xml".
//   ErpImportValues ((ItemNumber, Name) key, Value, RuleId, SourceFile)
//       the imported values; a later file replaces the value of the same item and name.
//
// Export file "<vault>_<serial>.xml" (UTF-8; the vault name with every character other than
// letters, digits, '-', '_' and an inner '.' replaced by '_'), one per batch run:
//   <?xml version="1.0" encoding="UTF-8"?>
//   <ErpExport vault="Sales" batch="1" batchName="Nightly" serial="42">
//    <Operation id="7" kind="1" parentItem="A-100" childItem="B-200" quantity="2"
//               position="10" level="1" documentId="12345"/>
//   </ErpExport>
// Operations in queue order. The file appears whole under its name or not at all, and an
// existing file is never replaced.
//
// Import file (any name the rule's mask matches; UTF-8 whatever its declaration says):
//   <?xml version="1.0" encoding="UTF-8"?>
//   <ErpImport vault="Sales">
//    <Item number="A-100">
//     <Value name="Description">Bolt M8</Value>
//     <Value name="Price">1.25</Value>
//    </Item>
//   </ErpImport>
// The vault attribute must be the vault's name exactly. Item numbers and value names are 1 to
// 255 characters, values at most 65535; ErpImport holds only Item elements and Items only Value
// elements (comments and blanks aside); at most 16 MiB. No document type declaration, and so
// no entity but the five predefined ones, is accepted. Producers write a file under a name
// the mask does not match and rename it when it is complete: a file read while it changes is
// refused.
#include "suite/tallybridge/erp_export_batches.h"
#include "suite/tallybridge/erp_xml_transaction_options_import.h"
#include "suite/tallybridge/erp_xml_transactions_import.h"
#include "suite/tallybridge/err_msgs_holder.h"
#include "suite/tallybridge/process_terminator.h"
