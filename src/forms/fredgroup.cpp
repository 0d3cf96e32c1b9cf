// TfrmEdGroup, the container editor of the designer: kind, caption and place of one NGROUPITEM
// row of the designer's container tree.
#include "fredgroup.h"

#include "dbcontrols.h"
#include "formsmsg.h"
#include "fredfrm.h"
#include "frform.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/session.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

// Edits the current row of the designer's ODSGroup through data-bound controls, so no values are
// copied in or out by hand. "ОК" and "Применить" share one path through Store(), which commits the
// row and re-runs the container query; "О&тмена" and closing the window go through reject(), which
// drops a pending change. The dialog result tells the designer whether this closing stored
// something. The row must therefore be current, or freshly inserted, before the dialog is built.
TfrmEdGroup::TfrmEdGroup(TfrmForm &designer, QWidget *parent)
    : QDialog(parent), designer_(designer) {
    setObjectName(QStringLiteral("frmEdGroup"));
    setWindowTitle(QStringLiteral("Настройка группового элемента"));
    db::DataSet *ds = designer.ODSGroup;
    DBLCBTable = new TDBLookupCombo(ds, QStringLiteral("ID_SGROUPITEM"), this);
    DBLCBTable->fill(designer.session(),
                     QStringLiteral("select t.* from %1.SGROUPITEM t order by CODE")
                         .arg(designer.session().schema()),
                     QStringLiteral("ID_SGROUPITEM"), QStringLiteral("TEXT"));
    DBEdit10 = new TDBEdit(ds, QStringLiteral("NAME"), this);
    const PlaceEdits place = MakePlaceEdits(this, *ds);
    edTop = place.edTop;
    edLeft = place.edLeft;
    edHeight = place.edHeight;
    edWidth = place.edWidth;
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Тип"), DBLCBTable);
    form->addRow(QStringLiteral("Текст"), DBEdit10);
    Button1 = new QPushButton(QStringLiteral("&ОК"), this);
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("О&тмена"), this);
    Button3 = new QPushButton(QStringLiteral("Применить"), this);
    Button4 = new QPushButton(QStringLiteral("Показать"), this);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(Button4);
    buttons->addStretch(1);
    for (QPushButton *b : {Button1, Button2, Button3})
        buttons->addWidget(b);
    auto *lay = new QVBoxLayout(this);
    lay->addLayout(form);
    lay->addWidget(place.box);
    lay->addLayout(buttons);
    setFixedSize(sizeHint());

    // A failed Store() leaves the dialog open with its error shown. A successful one closes it
    // when asked: Accepted after a post, Rejected when there was nothing to post.
    const auto storing = [this](bool close) {
        bool stored = false;
        if (ShowingErrors([&] { stored = Store(); }) && close)
            done(stored ? QDialog::Accepted : QDialog::Rejected);
    };
    connect(Button1, &QPushButton::clicked, this, [storing] { storing(true); });
    connect(Button3, &QPushButton::clicked, this, [storing] { storing(false); });
    connect(Button2, &QPushButton::clicked, this, &TfrmEdGroup::reject);
    connect(Button4, &QPushButton::clicked, this,
            [this] { ShowingErrors([this] { designer_.ShowClick(); }); });
}

bool TfrmEdGroup::Store() {
    db::DataSet &ds = *designer_.ODSGroup;
    if (ds.state() == db::DataSet::State::Browse)
        return false;
    PostAndCommit(ds);
    // The key is read before the refresh because a changed Top or Left moves the row within the
    // query's order, so its old position may then hold another container.
    const QVariant key = ds.value(QStringLiteral("ID_NGROUPITEM"));
    ds.refresh();
    ds.locate(QStringLiteral("ID_NGROUPITEM"), key);
    return true;
}

void TfrmEdGroup::reject() {
    // Esc and the window's close button reach QDialog::reject() too, so the cancelling here covers
    // them as well as the button.
    CancelPending(*designer_.ODSGroup);
    QDialog::reject();
}
