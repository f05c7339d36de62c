// The login page in the sign-in frame, its form enabled (the start-up over).
import QtQuick
import Veyra.Widgets
import Veyra.Screens
import Veyra.Account
import Veyra.AccountTesting

SignInFrame {
    id: scene
    supportShown: page.form.contactShown
    SignInFixture { id: fixture }
    LoginPage {
        id: page
        anchors.fill: parent
        Component.onCompleted: {
            fixture.setLoginStartup(false)
            form.email = "someone@example.com"
            form.password = "secret-password"
        }
    }
}
