// An in-process server is the entry points of its static library (see tesmira_com_server);
// this file only gives its shared-object target a source of its own.
