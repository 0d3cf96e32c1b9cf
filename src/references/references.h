// Services of the reference books and the correspondent network to the other subsystems.
#pragma once

// Opens the reference book (FORM.ID_FORM) with its list, modal.
void ShowReferenceBook(int formId);
