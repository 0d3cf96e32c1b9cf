// TfrmEdLkFl, the editor of one field pair of a drop-down reference: the form field, the
// reference book's column and the key flag.
#include "fredlkfl.h"

#include "dbcontrols.h"
#include "formsmsg.h"
#include "fredfrm.h"
#include "fredlkp.h"
#include "frform.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "db/session.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

// Edits the current row of the lookup editor's tbLFld, which must be positioned or inserted before
// the dialog is built. The constructor fills two choice lists by query, the columns of the chosen
// reference book and the fields of the form, and locks what a foreign key dictates. Saving posts
// the row and closes; leaving asks about a pending change first. A change the user declines to
// save may still be pending after exec(), and the lookup editor cancels it.
TfrmEdLkFl::TfrmEdLkFl(TfrmEdLkp &lookup, QWidget *parent) : QDialog(parent), lookup_(lookup) {
    setObjectName(QStringLiteral("frmEdLkFl"));
    setWindowTitle(QStringLiteral("Редактирование соответствия полей"));
    db::Session &s = lookup.session();
    db::DataSet *ds = lookup.tbLFld;
    cbDField = new TDBLookupCombo(ds, QStringLiteral("ID_NFIELD"), this);
    cbSField = new TDBLookupCombo(ds, QStringLiteral("ID_FIELD"), this);
    cbSField->setMinimumWidth(350);
    cbKey = new TDBCheckBox(QStringLiteral("Ключевое"), ds, QStringLiteral("ISKEY"), this);
    btSave = new QPushButton(QStringLiteral("&ОК"), this);
    btSave->setDefault(true);
    btExit = new QPushButton(QStringLiteral("О&тмена"), this);
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Поле формы"), cbDField);
    form->addRow(QStringLiteral("Поле справочника"), cbSField);
    form->addRow(QString(), cbKey);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btSave);
    buttons->addWidget(btExit);
    auto *lay = new QVBoxLayout(this);
    lay->addLayout(form);
    lay->addLayout(buttons);
    setFixedSize(sizeHint());

    // 1: the reference book's columns, its own and those its lookups bring in.
    db::Query columns(
        s, QStringLiteral("select (select tb.NAME from %1.NTABLE tb where tb.ID_NTABLE = "
                          "(select t.ID_NTABLE from %1.FORM t where t.ID_FORM = f.ID_FORM)) "
                          "as TBNAME, f.ID_FIELD, f.NAME, f.TEXT from %1.FIELD f "
                          "where f.ID_FORM = :ID_FORM or f.ID_FIELD in (select lf.ID_FIELD_CHILD "
                          "from %1.LKPFL lf, %1.LKP l, %1.FIELD fd where lf.ID_LKP = l.ID_LKP "
                          "and l.ID_FIELD = fd.ID_FIELD and fd.ID_FORM = :ID_FORM) "
                          "order by f.ID_FIELD")
               .arg(s.schema()));
    // One bound value serves both places of :ID_FORM in the query. Without a reference book the
    // null variant turns into 0 here.
    columns.bind(QStringLiteral("ID_FORM"), lookup.referenceBook().toLongLong());
    columns.execute();
    QList<QPair<QVariant, QString>> choices;
    while (columns.next()) {
        const QVariant id = columns.field(QStringLiteral("ID_FIELD"));
        const QString name = columns.field(QStringLiteral("NAME")).toString();
        // The plain name is kept beside the choice list because the displayed text joins table,
        // name and caption and can't be searched for a column name.
        columnNames_ << qMakePair(id, name);
        choices << qMakePair(id, columns.field(QStringLiteral("TBNAME")).toString() +
                                     QStringLiteral("  ") + name + QStringLiteral("  ") +
                                     columns.field(QStringLiteral("TEXT")).toString());
    }
    cbSField->setChoices(choices);
    // 2: the form's fields.
    db::Query fields(s, QStringLiteral("select f.ID_NFIELD, f.NAME, f.TEXT from %1.NFIELD f "
                                       "where f.ID_NFORM = :F order by f.ORDERFIELD")
                            .arg(s.schema()));
    fields.bind(QStringLiteral("F"), lookup.formId());
    fields.execute();
    // The list is reused, so without clearing it the book's columns would be offered as form
    // fields too.
    choices.clear();
    while (fields.next())
        choices << qMakePair(fields.field(0), fields.field(1).toString() + QStringLiteral("  ") +
                                                  fields.field(2).toString());
    cbDField->setChoices(choices);
    // 3: a field keyed by its foreign key.
    if (lookup.hasForeignKey()) {
        // Under a foreign key the key flag can't be changed by hand, and the pair that belongs to
        // the field itself also keeps its form field. A new pair has no ID_NFIELD yet at this
        // point, so NewPair locks cbDField on its own.
        cbKey->setEnabled(false);
        if (ds->value(QStringLiteral("ID_NFIELD")).toLongLong() == lookup.fieldId())
            cbDField->setEnabled(false);
    }

    connect(btSave, &QPushButton::clicked, this, &TfrmEdLkFl::SaveClick);
    connect(btExit, &QPushButton::clicked, this, &TfrmEdLkFl::ExitClick);
}

// Compares exactly, including letter case. If two columns share a name, the one with the lower
// ID_FIELD wins, since the list is filled in that order.
QVariant TfrmEdLkFl::columnByName(const QString &name) const {
    for (const auto &[id, n] : columnNames_) {
        if (n == name)
            return id;
    }
    return {};
}

void TfrmEdLkFl::SaveClick() {
    // A failed post leaves the dialog open with the row still pending, so the entered values can
    // be corrected.
    if (ShowingErrors([this] { PostAndCommit(*lookup_.tbLFld); }))
        accept();
}

void TfrmEdLkFl::ExitClick() {
    // The answer 1 means stay. The base class is named explicitly because the overridden reject()
    // calls ExitClick() again and would recurse without end.
    if (AskSaveAndCommit(*lookup_.tbLFld) != 1)
        QDialog::reject();
}

void TfrmEdLkFl::reject() {
    ExitClick();
}
