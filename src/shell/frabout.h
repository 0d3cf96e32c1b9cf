// The program's version texts and the about window.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

class QLabel;
class QPushButton;

// Empty until ReadVersionInfo. LegalTrademarks is also the module name of the program's
// database sessions.
extern QString ProductName;
extern QString ProductVersion;
extern QString LegalTrademarks;
extern QString LegalCopyright;

// The version of the foreign core-banking library, set by its loader when the library
// exports one.
extern std::function<QString()> FrnAbsVersionText;

// Fills the four texts from the values the build gives the program.
void ReadVersionInfo();
// Shows TfrmAbout modally.
void ShowAbout();

class TfrmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAbout(QWidget *parent = nullptr);

    QLabel *LbLegalTrademarks;
    QLabel *LbProductName;
    QLabel *LbProductVersion;
    QLabel *lbFrnAbsVersion;
    QLabel *LbLegalCopyright;
    QPushButton *btOk;
};
