// The dialog of a document's postings.
#pragma once

#include "forms/forms.h"

#include "db/session.h"

#include <QDialog>
#include <optional>

class TDoc;
namespace db {
class DataSet;
}

class TfrmPayPrv : public QDialog {
    Q_OBJECT
public:
    // Fills the scratch rows of the document's postings and asks the core banking system about
    // each; errors pass to the caller with nothing left in the scratch table.
    explicit TfrmPayPrv(TDoc *document, QWidget *parent = nullptr);
    ~TfrmPayPrv() override;

    // The interface whose answers fill the rows.
    enum class Source { ForeignBoth, ForeignLayout, ForeignCoverage, Plain };
    static Source CurrentSource();

    TFGrid *FGrid1;
    db::DataSet *tbPrv;
    TDoc *Document;

private:
    void load();
    void askForeign();
    void askEngine();
    void adjustColumns(Source source);
};

// The text of a posting's state: the foreign interface's state or the engine's answer.
QString ForeignPostingStateText(int state);
QString EnginePostingStateText(int state);
