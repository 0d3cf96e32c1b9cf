// TfrmEdLkFS, one column pair of a reference book's drop-down reference: the own column, the
// looked-up column and the key flag.
#include "fredlkfs.h"

#include "fredlks.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "db/session.h"
#include "forms/forms.h"

#include <QAbstractItemView>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

// Edits the current row of the parent's ODSLkpFl in place, so the caller must have inserted or
// selected that row first. The parent is kept by reference and has to outlive the dialog.
TfrmEdLkFS::TfrmEdLkFS(TfrmEdLkS &lookup, QWidget *parent) : QDialog(parent), lookup_(lookup) {
    setObjectName(QStringLiteral("frmEdLkFS"));
    setWindowTitle(QStringLiteral("Редактирование соответствия полей"));
    db::Session &s = lookup.session();
    db::DataSet *ds = lookup.ODSLkpFl;
    cbMain = new TDBLookupCombo(ds, QStringLiteral("ID_FIELD_MAIN"), this);
    cbChild = new TDBLookupCombo(ds, QStringLiteral("ID_FIELD_CHILD"), this);
    cbChild->view()->setMinimumWidth(350);
    cbChild->setLayoutDirection(Qt::RightToLeft);
    cbKey = new TDBCheckBox(QStringLiteral("Ключевое"), ds, QStringLiteral("ISKEY"), this);
    btOk = new QPushButton(QStringLiteral("&ОК"), this);
    btOk->setDefault(true);
    btCancel = new QPushButton(QStringLiteral("О&тмена"), this);
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Поле формы"), cbMain);
    form->addRow(QStringLiteral("Поле справочника"), cbChild);
    form->addRow(QString(), cbKey);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btOk);
    buttons->addWidget(btCancel);
    auto *lay = new QVBoxLayout(this);
    lay->addLayout(form);
    lay->addLayout(buttons);

    // The own book's columns, and the looked-up book's columns with those its lookups reach.
    cbMain->fill(s,
                 QStringLiteral("select f.* from %1.FIELD f WHERE f.ID_FORM = :F order by "
                                "f.ORDERFIELD, f.ID_FIELD")
                     .arg(s.schema()),
                 QStringLiteral("ID_FIELD"), QStringLiteral("TEXT"),
                 {{QStringLiteral("F"), lookup.formId()}});
    // Two sets of columns are offered: those of the looked-up book itself, and those that lookups
    // on its own columns name as ID_FIELD_CHILD. The second set goes one step only; lookups of the
    // books reached that way are not followed.
    db::Query columns(
        s, QStringLiteral("select (select tb.NAME from %1.NTABLE tb where tb.ID_NTABLE = "
                          "(select t.ID_NTABLE from %1.FORM t where t.ID_FORM = f.ID_FORM)) "
                          "as TBNAME, f.ID_FIELD, f.TEXT from %1.FIELD f "
                          "where f.ID_FORM = :ID_FORM or f.ID_FIELD in (select lf.ID_FIELD_CHILD "
                          "from %1.LKPFL lf, %1.LKP l, %1.FIELD fd where lf.ID_LKP = l.ID_LKP "
                          "and l.ID_FIELD = fd.ID_FIELD and fd.ID_FORM = :ID_FORM) "
                          "order by f.ID_FIELD")
               .arg(s.schema()));
    columns.bind(QStringLiteral("ID_FORM"), lookup.lookedUpForm());
    columns.execute();
    QList<QPair<QVariant, QString>> choices;
    // The stored value is ID_FIELD and the label is table name, two spaces, caption. The table
    // name tells apart equal captions from different books: "ABC  Name" and "XYZ  Name".
    while (columns.next())
        choices << qMakePair(columns.field(1), columns.field(0).toString() + QStringLiteral("  ") +
                                                   columns.field(2).toString());
    cbChild->setChoices(choices);
    // The own column of a foreign key's pair is fixed, while its looked-up column can still be
    // changed. A new pair has no own column yet and does not count as one.
    if (lookup.isKeyPair())
        cbMain->setEnabled(false);
    // The size is fixed last because the hint depends on the filled controls.
    setFixedSize(sizeHint());

    connect(btOk, &QPushButton::clicked, this, &TfrmEdLkFS::OkClick);
    connect(btCancel, &QPushButton::clicked, this, &TfrmEdLkFS::reject);
}

// On failure ShowingErrors returns false and the dialog stays open with the input. The key is
// taken before saving because refresh reads the rows anew, and locate then returns to the edited
// pair.
void TfrmEdLkFS::OkClick() {
    db::DataSet &ds = *lookup_.ODSLkpFl;
    if (!ShowingErrors([&ds] {
            const QVariant key = ds.value(QStringLiteral("ID_LKPFL"));
            PostAndCommit(ds);
            // The captions of the pair come with the row read again.
            ds.refresh();
            ds.locate(QStringLiteral("ID_LKPFL"), key);
        }))
        return;
    // Accepting does not pass through reject, so no question about saving follows a successful
    // save.
    accept();
}

// QDialog leads Escape and the window's close button here as well as Cancel. A result of 1 keeps
// the dialog open; other results close it, and what is still pending is dropped by the parent's
// CancelPending after exec.
void TfrmEdLkFS::reject() {
    if (AskSaveAndCommit(*lookup_.ODSLkpFl) != 1)
        QDialog::reject();
}
