// The step settings list over NSTEP and the step editor whose controls follow the step kind.
#pragma once

#include "core/core.h"
#include "forms/forms.h"

#include <QHash>
#include <QVector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QWidget;

namespace db {
class DataSet;
}

// The editor of the list's current NSTEP row: every control writes into the row as it
// changes; OK checks the row, empties what its kind does not use, trims the macro names and
// posts; closing otherwise cancels the insert or the edit.
class TFormE_nStep : public TModalForm {
    Q_OBJECT
public:
    TFormE_nStep(db::DataSet *step, QWidget *parent = nullptr);
    ~TFormE_nStep() override;

    // Opens the lookups the first time, puts the row's values into the controls and enables
    // them for the row's kind.
    void FormCreate();
    // The row may be saved: checks in order, the first failure named and focused.
    bool ValidateStep();
    void Button1Click(); // OK
    void DBRG_SendKindChange();
    // The row's kind changed (ID_SSTEP) or its sign type to check (ID_SSIGN_CHECK).
    void Tp_nStepStepKindChange();
    void Tp_nStepSignCheckKindChange();

    // The CODE of the kind chosen, 0 for none.
    int StepKind() const;

    // Lookups: rows of SSTEP, SSIGN, SSTATE, STSCH, SACC (id, code, text), read once.
    struct LookupRow {
        qint64 id = 0;
        QString code, text;
    };
    QVector<LookupRow> Tp_sStep, Tp_sSign, Tp_sState, Tp_sTsch, Tp_sAcc;

    QCheckBox *DBCB_IsBlk, *DBCB_IsTreed, *DBCB_DetailReport;
    QLineEdit *DBE_ArmId, *DBE_Timeout, *DBE_CountDoc, *DBE_DtAccK, *DBE_CtAccK, *DBE_MacroFile,
        *DBE_MacroProc, *DBE_RecKind, *DBE_ExtRecKind;
    QComboBox *DBLCB_Step, *DBLCB_From, *DBLCB_ToOk, *DBLCB_ToFoo, *DBLCB_SignCheck,
        *DBLCB_SignPost, *DBLCB_TschDt, *DBLCB_AccDt, *DBLCB_TschCt, *DBLCB_AccCt, *DBLCB_Yes,
        *DBLCB_No, *DBLCB_Sign1, *DBLCB_Sign2;
    QRadioButton *rbSendDoc, *rbSendKvit;
    QGroupBox *DBRG_SendKind;
    QLabel *Label15, *Label16;
    QPushButton *Button1, *Button2;

    // Cancel: the row's insert or edit is cancelled.
    void reject() override;

protected:
    void closeEvent(QCloseEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Binding;
    void bind(QWidget *control, const QString &field);
    void loadControls();
    void writeControl(const Binding &b);
    void applyKind();
    void enable(QWidget *control, bool on);
    void fillBox(QComboBox *box, const QVector<LookupRow> &rows, bool withCode);
    void cancelPending();
    void empty(const QStringList &fields);
    bool isSet(const QString &field) const;
    bool missing(QWidget *control, const QString &name);

    db::DataSet *ds_;
    QVector<Binding> *bindings_;
    bool loading_ = false;
    bool lookupsOpen_ = false;
};

// "Настройка Шагов": every NSTEP row with its source state and kind.
class TFormG_nStep : public TModalForm {
    Q_OBJECT
public:
    explicit TFormG_nStep(QWidget *parent = nullptr);

    void FormCreate();
    void Button2Click(); // New
    void Button1Click(); // Edit

    db::DataSet *Tp_nStep;
    TFGrid *FGrid1;

private:
    void runEditor(const QString &caption);
};
