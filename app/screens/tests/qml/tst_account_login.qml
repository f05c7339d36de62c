import QtQuick
import QtTest
import QtQuick.Templates as T
import "DialogsTestKit.js" as Kit
import Veyra.Widgets
import Veyra.Screens
import Veyra.Account
import Veyra.AccountTesting

TestCase {
    id: test
    name: "AccountLogin"
    when: windowShown
    width: 1000
    height: 700

    SignInFixture { id: fixture }
    Component {
        id: login
        LoginPage { }
    }
    Component {
        id: frame
        SignInFrame { width: 420; height: 700; LoginPage { anchors.fill: parent } }
    }
    Component {
        id: register
        RegisterPage { }
    }

    function test_layoutFollowsTheBodySize() {
        const page = createTemporaryObject(login, test.Window.window.contentItem, { width: 801, height: 501 })
        verify(page.wide)
        verify(findChild(page, "productIcon").visible)
        const card = findChild(page, "loginCard")
        const branding = findChild(page, "branding")
        verify(card.x > branding.x + branding.width)
        page.width = 800
        page.height = 500
        verify(!page.wide)
        verify(!findChild(page, "productIcon").visible)
        verify(card.y > branding.y)
        compare(findChild(page, "slogan").text, "安全、高效的网络管理工具")
    }

    function test_fieldsWriteTheFormAndBusyDisablesThem() {
        const page = createTemporaryObject(login, test.Window.window.contentItem, { width: 420, height: 700 })
        const email = findChild(page, "emailField")
        fixture.setLoginStartup(false)
        email.input.forceActiveFocus()
        keyClick(Qt.Key_B)
        compare(page.form.email, "b")
        fixture.setLoginStartup(true)
        verify(!email.input.enabled)
        verify(findChild(page, "loginSpinner").visible)
        let asked = 0
        page.registerRequested.connect(() => asked++)
        mouseClick(findChild(page, "registerLink"))
        compare(asked, 0)
        fixture.setLoginStartup(false)
        verify(email.input.enabled)
        verify(!findChild(page, "loginSpinner").visible)
        mouseClick(findChild(page, "registerLink"))
        compare(asked, 1)
    }

    function test_registerPageHidesThePickerWithAnAt() {
        const page = createTemporaryObject(register, test.Window.window.contentItem, { width: 420, height: 700 })
        const row = findChild(page, "codeRow")
        verify(row !== null, "codeRow")
        verify(!row.visible, "codeRow hidden")
        const picker = findChild(page, "suffixPicker")
        verify(picker !== null, "picker")
        verify(picker.visible)
        page.form.email = "bob@x.com"
        verify(!picker.visible)
    }

    function pickRow(index) {
        tryVerify(() => Kit.findAll(T.Overlay.overlay, "optionRow").length === 5, 2000)
        const rows = Kit.findAll(T.Overlay.overlay, "optionRow")
        compare(Kit.find(T.Overlay.overlay, "dialogTitle").text, "选择语言")
        compare(rows.map(o => Kit.find(o, "rowTitle").text),
                ["Default", "English", "Japanese", "Russian", "Simplified Chinese"])
        if (index >= 0)
            mouseClick(rows[index])
        else
            mouseClick(Kit.find(T.Overlay.overlay, "dialogBarrier"), 5, 5)
        tryVerify(() => Kit.findAll(T.Overlay.overlay, "optionRow").length === 0, 2000)
    }

    function test_languageDialogStoresTheChoiceOnly() {
        DialogHost.registerWindow(test.Window.window)
        const f = createTemporaryObject(frame, test.Window.window.contentItem)
        f.pickLanguage()
        pickRow(2)
        compare(AppRoot.locale, "ja")
        f.pickLanguage()
        pickRow(-1)
        compare(AppRoot.locale, "ja")
        f.pickLanguage()
        pickRow(0)
        compare(AppRoot.locale, "")
    }
}
