// The crypto plug-in list window: each loaded plug-in with its description and sign-in state.
#include "documents.h"

#include "core/core.h"

#include <QDialog>
#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// A read-only grid of the loaded crypto plug-ins, filled once when the window opens.
class TfrmPlug : public QDialog {
public:
    explicit TfrmPlug(QWidget *owner) : QDialog(owner) {
        setObjectName(QStringLiteral("frmPlug"));
        setWindowTitle(QStringLiteral("Плагины криптозащиты"));
        sgPlug = new QTableWidget(1, 3, this);
        sgPlug->setObjectName(QStringLiteral("sgPlug"));
        sgPlug->setEditTriggers(QAbstractItemView::NoEditTriggers);
        sgPlug->setSelectionBehavior(QAbstractItemView::SelectRows);
        sgPlug->verticalHeader()->hide();
        sgPlug->verticalHeader()->setDefaultSectionSize(21);
        const int widths[] = {115, 267, 120};
        for (int c = 0; c < 3; ++c)
            sgPlug->setColumnWidth(c, widths[c]);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(sgPlug);
        resize(115 + 267 + 120 + 24, 200);
    }

    // The title row, then one row per plug-in in load order; no plug-in leaves one empty row.
    void FillCryptoPluginGrid() {
        sgPlug->setHorizontalHeaderLabels(
            {QStringLiteral("Id"), QStringLiteral("Название"), QStringLiteral("Состояние")});
        sgPlug->setRowCount(std::max<int>(1, int(CryptPlugins.size())));
        int row = 0;
        for (const auto &p : CryptPlugins) {
            const QString cells[] = {p->Name, p->Info,
                                     p->SignedIn ? QStringLiteral("Активен")
                                                 : QStringLiteral("Не активен")};
            for (int c = 0; c < 3; ++c)
                sgPlug->setItem(row, c, new QTableWidgetItem(cells[c]));
            ++row;
        }
    }

    QTableWidget *sgPlug;
};

} // namespace

void ShowCryptoPluginList() {
    TfrmPlug form(nullptr);
    LoadFormPlacement(&form, QStringLiteral("frmPlug"));
    form.FillCryptoPluginGrid();
    form.exec();
    SaveFormPlacement(&form, QStringLiteral("frmPlug"));
}
