// The chain of a form and its parents in the form metadata, and the send fields read from it.
#pragma once

#include "exchange.h"

#include <QList>
#include <QString>

// A WITH clause naming "chain" (id_nform, id_nform_parent, id_ntable, code): the form whose
// keyColumn ("id_nform" or "code") equals :VAR1 and all its parents.
QString FormChainSql(const QString &schema, const QString &keyColumn);

// The top-level send fields of the chain without its topmost form, ordered by form id and
// ORDERFIELD, each with the table and column its column references by a foreign key.
QList<TRecField> ChainSendFields(db::Session &session, const QString &keyColumn, int key);
