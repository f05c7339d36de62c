// The app root: the root navigator's top route inside the window content frame; the width
// available to the app is reported after each layout, and a hover lifts the render pause.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Screens
import Veyra.Account

Item {
    id: root
    objectName: "appRoot"

    readonly property var shownIn: Window.window
    onShownInChanged: AppRoot.attachWindow(shownIn)
    Component.onCompleted: if (AppRoot.routes.depth === 0) AppRoot.routes.pushRoute("login")

    HoverHandler {
        acceptedButtons: Qt.NoButton
        onPointChanged: AppRoot.hover()
    }

    WindowContentFrame {
        anchors.fill: parent
        Item {
            id: measurer
            anchors.fill: parent
            onWidthChanged: AppRoot.layoutWidth(width)
            Component.onCompleted: AppRoot.layoutWidth(width)
            Repeater {
                model: AppRoot.routes
                delegate: Loader {
                    required property string route
                    required property int index
                    objectName: "route_" + route
                    anchors.fill: parent
                    visible: index === AppRoot.routes.depth - 1
                    sourceComponent: route === "home" ? homeRoute
                                   : route === "logs" ? logsRoute
                                   : route === "tools" ? toolsRoute
                                   : route === "OtherSitePage" ? sitesRoute
                                   : route === "register" ? registerRoute
                                   : route === "forgotPassword" ? forgotRoute
                                   : signInRoute
                }
            }
        }
    }

    Component {
        id: signInRoute
        // The login page's start-up runs once the frame is made; the sign-in form goes in
        // the frame's form slot.
        SignInFrame {
            supportShown: loginPage.form.contactShown
            Component.onCompleted: Qt.callLater(() => AppRoot.initLoginPage())
            LoginPage {
                id: loginPage
                anchors.fill: parent
                onRegisterRequested: AppRoot.routes.pushRoute("register")
                onForgotRequested: AppRoot.routes.pushRoute("forgotPassword")
            }
        }
    }
    Component { id: homeRoute; HomeFrame {} }
    Component {
        id: logsRoute
        SubPageFrame { title: Texts.logs || "Logs"; page: LogsPage {} }
    }
    Component {
        id: toolsRoute
        SubPageFrame { title: Texts.tools || "Tools"; page: ToolsPage {} }
    }
    Component {
        id: registerRoute
        SubPageFrame {
            title: ""
            page: RegisterPage { onCloseRequested: AppRoot.routes.pop() }
        }
    }
    Component {
        id: forgotRoute
        SubPageFrame {
            title: ""
            page: ForgotPasswordPage { onCloseRequested: AppRoot.routes.pop() }
        }
    }
    Component {
        id: sitesRoute
        SubPageFrame { title: "常用网址"; page: CommonSitesPage {} }
    }
}
