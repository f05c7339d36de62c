// The register page in its route frame, a name typed without "@" (the suffix picker shown).
import QtQuick
import Veyra.Widgets
import Veyra.Screens
import Veyra.Account

SubPageFrame {
    title: ""
    page: RegisterPage {
        Component.onCompleted: {
            form.email = "someone"
            form.password = "secret-password"
        }
    }
}
