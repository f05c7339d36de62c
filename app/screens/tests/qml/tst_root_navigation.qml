import QtQuick
import QtTest
import Veyra.Widgets
import Veyra.Screens

TestCase {
    id: test
    name: "RootNavigation"
    when: windowShown
    width: 420
    height: 700

    Component {
        id: navigation
        HomeNavigation { width: test.width; height: test.height }
    }
    Component {
        id: frame
        WindowContentFrame { width: 420; height: 700; Item { objectName: "inside"; anchors.fill: parent } }
    }

    Component {
        id: signIn
        SignInFrame { width: 420; height: 700 }
    }

    function test_signInLanguageButtonLongPressOpensTheLogs() {
        const f = createTemporaryObject(signIn, test.Window.window.contentItem)
        const button = findChild(f, "languageButton")
        tryVerify(() => button.width > 0)
        verify(!findChild(f, "contactSupport").visible)
        verify(findChild(f, "officialSite").visible)
        const depth = AppRoot.routes.depth
        mousePress(button)
        tryVerify(() => AppRoot.routes.depth === depth + 1, 3000)
        mouseRelease(button)
        compare(AppRoot.routes.top, "logs")
        verify(AppRoot.routes.pop() || depth === 0)
    }

    function setWidth(w) {
        AppRoot.attachWindow(test.Window.window)
        AppRoot.layoutWidth(w)
        test.Window.window.update()
        tryVerify(() => AppRoot.viewMode === (w <= 600 ? "mobile" : w <= 840 ? "laptop" : "desktop"))
    }

    function test_barOnMobileRailAboveAndTheLabelSwitch() {
        setWidth(420)
        const nav = createTemporaryObject(navigation, test.Window.window.contentItem)
        tryVerify(() => findChild(nav, "bottomBar").visible)
        verify(!findChild(nav, "navigationRail").visible)
        compare(AppRoot.items.length, 3)
        setWidth(1000)
        tryVerify(() => findChild(nav, "navigationRail").visible)
        verify(!findChild(nav, "bottomBar").visible)
        const before = AppRoot.showLabel
        mouseClick(findChild(nav, "labelSwitch"))
        compare(AppRoot.showLabel, !before)
        mouseClick(findChild(nav, "labelSwitch"))
        compare(AppRoot.showLabel, before)
    }

    function test_destinationChoosesThePage() {
        setWidth(420)
        const nav = createTemporaryObject(navigation, test.Window.window.contentItem)
        const proxies = findChild(nav, "destination_proxies")
        tryVerify(() => proxies.width > 0)
        mouseClick(proxies)
        compare(AppRoot.currentIndex, 1)
        mouseClick(findChild(nav, "destination_dashboard"))
        compare(AppRoot.currentIndex, 0)
    }

    function test_contentFrameBandFollowsThePredicate() {
        const f = createTemporaryObject(frame, test)
        const content = findChild(f, "windowContent")
        compare(content.y, 0)
        AppRoot.hideTitleBar = true
        compare(content.y, 28)
        compare(content.height, 700 - 28)
        AppRoot.hideTitleBar = false
        compare(content.y, 0)
    }
}
