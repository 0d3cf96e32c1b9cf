// TfrmSprLnk, the replication links of a reference book: the nodes it is received from and the
// nodes it is sent to, stored as LINK rows.
#include "frsprlnk.h"

#include "core/core.h"
#include "db/dialect.h"
#include "db/query.h"
#include "db/session.h"
#include "db/unitrule.h"
#include "forms/forms.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

// Edits which nodes a reference book is received from and sent to, as two tabs of tick lists over
// one set of nodes. Prepare must run once before the dialog is shown: it fills both lists and
// nodes_ in the same order, and Save relies on that order to turn a ticked row into a node key.
// Changed is set by clicks and cleared by Prepare and Save; OK and closing use it to decide
// whether to save or ask.
TfrmSprLnk::TfrmSprLnk(db::Session &s, int formId, QWidget *parent)
    : QDialog(parent), s_(s), formId_(formId) {
    setObjectName(QStringLiteral("frmSprLnk"));
    setWindowTitle(QStringLiteral("Репликация справочников"));
    PageControl1 = new QTabWidget(this);
    clInp = new QListWidget(PageControl1);
    clInp->setObjectName(QStringLiteral("clInp"));
    clOut = new QListWidget(PageControl1);
    clOut->setObjectName(QStringLiteral("clOut"));
    PageControl1->addTab(clInp, QStringLiteral("Прием"));
    PageControl1->addTab(clOut, QStringLiteral("Передача"));
    btOk = new QPushButton(QStringLiteral("&OK"), this);
    btOk->setDefault(true);
    btCancel = new QPushButton(QStringLiteral("О&тмена"), this);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btOk);
    buttons->addWidget(btCancel);
    auto *lay = new QVBoxLayout(this);
    lay->addWidget(PageControl1);
    lay->addLayout(buttons);
    resize(360, 320);
    connect(btOk, &QPushButton::clicked, this, &TfrmSprLnk::OkClick);
    connect(btCancel, &QPushButton::clicked, this, &TfrmSprLnk::reject);
    for (QListWidget *list : {clInp, clOut})
        connect(list, &QListWidget::itemClicked, this, [this] { Changed = true; });
}

void TfrmSprLnk::Prepare() {
    const QString S = s_.schema();
    db::Query nodes(s_, QStringLiteral("select t.ID_NODE, t.CODE, t.TEXT from %1.NODE t").arg(S));
    nodes.execute();
    while (nodes.next()) {
        const QString text =
            nodes.field(1).toString() + QStringLiteral(" - ") + nodes.field(2).toString();
        for (QListWidget *list : {clInp, clOut}) {
            auto *item = new QListWidgetItem(text, list);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            // Qt draws a check box only for an item that has a check state, so the unticked state
            // is set explicitly.
            item->setCheckState(Qt::Unchecked);
        }
        nodes_ << nodes.field(0).toLongLong();
    }
    db::Query links(s_, QStringLiteral("select t.ID_FORM, t.IO, t.ID_NODE from %1.LINK t "
                                       "where t.ID_FORM = :F AND t.IO in (1, 2)")
                            .arg(S));
    links.bind(QStringLiteral("F"), formId_);
    links.execute();
    while (links.next()) {
        // A row of a node that is gone has no item: it goes at the next save.
        const int i = nodes_.indexOf(links.field(2).toLongLong());
        // IO 1 ticks the receiving list and IO 2 the sending one: a row with IO 2 for the second
        // node read gives i = 1 and ticks item 1 of clOut.
        if (i >= 0)
            (links.field(1).toInt() == 1 ? clInp : clOut)->item(i)->setCheckState(Qt::Checked);
    }
    LoadFormPlacement(this, QStringLiteral("frSprLnk"));
    Changed = false;
}

bool TfrmSprLnk::Save() {
    return ShowingErrors([this] {
        const QString S = s_.schema();
        const QString version = VersionColumnName();
        const db::ActingFor acting(this);
        db::Transaction tr(s_);
        db::Query del(
            s_, QStringLiteral("delete from %1.LINK where ID_FORM = :F AND IO in (1, 2)").arg(S));
        del.bind(QStringLiteral("F"), formId_);
        del.execute();
        db::Query ins(s_, QStringLiteral("insert into %1.LINK (ID_LINK, ID_FORM, IO, ID_NODE, %2, "
                                         "TS) values (:ID, :F, :IO, :N, 1, %3)")
                              .arg(S, version, s_.dialect().currentTimestamp()));
        // A node ticked in both lists gives two rows, one with IO 1 and one with IO 2, under
        // separate keys from SEQUENCE_LINK.
        for (int i = 0; i < nodes_.size(); ++i) {
            for (int io : {1, 2}) {
                if ((io == 1 ? clInp : clOut)->item(i)->checkState() != Qt::Checked)
                    continue;
                ins.bind(QStringLiteral("ID"),
                         s_.dialect().nextSequenceValue(s_, QStringLiteral("SEQUENCE_LINK")));
                ins.bind(QStringLiteral("F"), formId_);
                ins.bind(QStringLiteral("IO"), io);
                ins.bind(QStringLiteral("N"), nodes_[i]);
                ins.execute();
            }
        }
        tr.commit();
        // Cleared only after the commit, so a failed save leaves the changes pending and closing
        // asks again.
        Changed = false;
    });
}

// Without changes the links are not rewritten; a failed save keeps the dialog open.
void TfrmSprLnk::OkClick() {
    if (Changed && !Save())
        return;
    QDialog::accept();
}

// Cancel in the question, or Yes with a failed save, keeps the dialog open. No drops the changes,
// and Yes with a good save closes it, still with the Rejected result.
void TfrmSprLnk::reject() {
    if (Changed) {
        const int answer =
            forms::Box(QStringLiteral("Внесены изменения, сохранить?"), QStringLiteral("Сообщение"),
                       forms::BoxYesNoCancel | forms::BoxQuestion);
        if (answer == forms::AnswerCancel)
            return;
        if (answer == forms::AnswerYes && !Save())
            return;
    }
    QDialog::reject();
}

// Both accept and reject end in done, so the placement is stored whichever way the dialog closes.
void TfrmSprLnk::done(int r) {
    SaveFormPlacement(this, QStringLiteral("frSprLnk"));
    QDialog::done(r);
}

void ShowReplicationLinks(db::Session &s, int /*mode*/, int formId) {
    TfrmSprLnk dialog(s, formId);
    dialog.Prepare();
    dialog.exec();
}
