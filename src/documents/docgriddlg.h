// The modal list dialogs of the documents (signatures, visas, key permissions, summaries): one
// grid frame over one data set on the shared session, the check command and the modal run that
// restores and stores placement, grid layout and tool bars under one key.
#pragma once

#include "forms/forms.h"

#include <QDialog>
#include <functional>

namespace db {
class DataSet;
}

class TDocGridDialog : public QDialog {
public:
    TDocGridDialog(const QString &name, const QString &caption, QSize size,
                   QWidget *parent = nullptr);

    // Puts the frame's check action on its signature tool bar and at the end of its pop-up
    // menu, running check.
    void OfferCheck(const std::function<void()> &check);
    // Shows the dialog modally between loading and saving its layout under key.
    void RunModal(const QString &key);

    TFGrid *FGrid1;
    db::DataSet *Data;
};

// Shows a modal dialog over a grid frame with its placement, grid layout and tool-bar bands
// restored and stored under the key.
void ShowGridDialog(QDialog &dialog, TFGrid &grid, const QString &key);
