// The editor of one fixed menu item's NMKEY row: hot key, picture, tool-bar button and hint.
#pragma once

#include "db/packages.h"

#include <QDialog>
#include <QVariantMap>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

class TfrmEdMKey : public QDialog {
    Q_OBJECT
public:
    // Reads the row of the window code and item name; a missing row is made on OK only.
    TfrmEdMKey(QWidget *owner, int windowCode, const QString &itemName);

    void captureHotKey(int qtKey, Qt::KeyboardModifiers modifiers); // a key released there
    void setToolbar(bool on);
    void setText(const QString &column, const QString &text);
    void loadIcon(const QString &file);
    // OK: writes the row and commits it alone; false (and a message) when it fails.
    bool save();
    // The SKEY text shown, "NONE" without a key.
    QString answer() const;
    QComboBox *keyBox() const { return cbKey; }
    bool buttonTextOpen() const;
    const QVariantMap &row() const { return row_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showRow();

    bool isNew_ = false;
    QVariantMap row_;
    db::ResultSet keys_;
    QComboBox *cbKey = nullptr;
    QLabel *imIcon = nullptr;
    QCheckBox *chToolbar = nullptr;
    QLineEdit *edButton = nullptr;
    QLineEdit *edHint = nullptr;
};
