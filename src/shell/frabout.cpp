// The program's version texts and the about window.
#include "frabout.h"

#include "core/core.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

QString ProductName;
QString ProductVersion;
QString LegalTrademarks;
QString LegalCopyright;
std::function<QString()> FrnAbsVersionText;

namespace {

// A pixelSize of 0 keeps the widget's own font. More than one line turns on word wrap and reserves
// the height.
QLabel *centredLabel(QWidget *parent, int pixelSize, int lines = 1) {
    auto *label = new QLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(lines > 1);
    if (pixelSize > 0) {
        QFont f = label->font();
        f.setPixelSize(pixelSize);
        label->setFont(f);
    }
    // Measured after the font is set, since the metrics follow it: a line height of 16 with two
    // lines reserves 32 pixels.
    if (lines > 1)
        label->setMinimumHeight(label->fontMetrics().height() * lines);
    return label;
}

constexpr int AboutWidth = 418;

} // namespace

// Must run before a TfrmAbout is constructed: the constructor copies the texts into its labels,
// and later changes do not reach them.
void ReadVersionInfo() {
    ProductName =
        QStringLiteral("Tarvoltine. Автоматизированное рабочее место платежных документов");
    ProductVersion = QStringLiteral(TARV_VERSION);
    LegalTrademarks = QStringLiteral("Tarvoltine");
    LegalCopyright = QStringLiteral("© Veltrona");
}

TfrmAbout::TfrmAbout(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("Tarvoltine"));
    LbLegalTrademarks = centredLabel(this, 13);
    LbProductName = centredLabel(this, 13, 2);
    LbProductVersion = centredLabel(this, 0);
    lbFrnAbsVersion = centredLabel(this, 13);
    LbLegalCopyright = centredLabel(this, 13);
    btOk = new QPushButton(QStringLiteral("&Продолжить"), this);
    btOk->setDefault(true);
    connect(btOk, &QPushButton::clicked, this, &QDialog::accept);

    auto *layout = new QVBoxLayout(this);
    for (QLabel *l :
         {LbLegalTrademarks, LbProductName, LbProductVersion, lbFrnAbsVersion, LbLegalCopyright})
        layout->addWidget(l);
    layout->addSpacing(8);
    layout->addWidget(btOk, 0, Qt::AlignHCenter);

    LbLegalTrademarks->setText(LegalTrademarks);
    LbProductName->setText(ProductName);
    LbProductVersion->setText(QStringLiteral("Версия ") + ProductVersion);
    LbLegalCopyright->setText(LegalCopyright);
    // Both conditions are needed: calling an empty std::function throws. Otherwise the label stays
    // empty and is hidden below, so it takes no room in the layout.
    if (FRNABS && FrnAbsVersionText)
        lbFrnAbsVersion->setText(FrnAbsVersionText());
    lbFrnAbsVersion->setVisible(!lbFrnAbsVersion->text().isEmpty());
    // as tall as the texts: no empty band above the button
    setFixedWidth(AboutWidth);
    // Computed last, when texts and visibility are final. The wrapping product name makes the
    // height depend on the width; heightForWidth gives -1 when the layout has no such dependence,
    // and the size hint serves then.
    setFixedHeight(heightForWidth(AboutWidth) > 0 ? heightForWidth(AboutWidth)
                                                  : sizeHint().height());
}

// The active window, if there is one, becomes the parent, so the dialog opens over it.
void ShowAbout() {
    TfrmAbout about(QApplication::activeWindow());
    about.exec();
}
